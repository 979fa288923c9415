/*
 * Takes a request for proxy credentials from whatever thread makes it, shows a dialog for it on
 * the GUI thread and hands the answer back to the waiting caller. A request is a shared Question,
 * listed as open until its caller has picked up the answer. The first answer counts, whether it
 * comes from the dialog or from a cancel. The lock, the condition variable and the list sit in a
 * shared Questions object, so they outlive the prompt for as long as a caller needs them. Once
 * closing is set, new requests are refused.
 */
#include "app/gui/TProxyLoginDlg.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/gui/DialogSupport.h"

namespace tarnwix::gui {

namespace {
constexpr int kEntryUser = 13;
constexpr int kEntryPassword = 56;
constexpr int kEntryOk = 23;
constexpr int kEntryCancel = 24;

// Without an application object this is false on every thread.
bool OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
}  // namespace

TProxyLoginDlg::TProxyLoginDlg(const QString& proxy, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TProxyLoginDlg"));
    setModal(true);
    const bool chinese = ChineseUi();
    setWindowTitle(chinese ? QStringLiteral("代理服务器登录") : QStringLiteral("Proxy Login"));

    m_label1 = new QLabel(chinese ? QStringLiteral("代理服务器 %1 要求输入用户名和密码。").arg(proxy)
                                  : QStringLiteral("The proxy %1 asks for a user name and password.").arg(proxy),
                          this);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setWordWrap(true);
    m_label2 = new QLabel(LabelText(kEntryUser), this);
    m_label2->setObjectName(QStringLiteral("Label2"));
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("User"));
    m_label3 = new QLabel(LabelText(kEntryPassword), this);
    m_label3->setObjectName(QStringLiteral("Label3"));
    m_pwd = new QLineEdit(this);
    m_pwd->setObjectName(QStringLiteral("Pwd"));
    m_pwd->setEchoMode(QLineEdit::Password);
    NameAfterLabel(m_label2, m_user);
    NameAfterLabel(m_label3, m_pwd);

    m_button1 = new QPushButton(Entry(kEntryOk), this);
    m_button1->setObjectName(QStringLiteral("Button1"));
    m_button1->setDefault(true);
    m_button2 = new QPushButton(Entry(kEntryCancel), this);
    m_button2->setObjectName(QStringLiteral("Button2"));
    // An auto-default button becomes the default when it gets the focus; this keeps Button1 the
    // default throughout.
    m_button2->setAutoDefault(false);
    connect(m_button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_button2, &QPushButton::clicked, this, &QDialog::reject);

    auto* fields = new QGridLayout;
    fields->addWidget(m_label2, 0, 0);
    fields->addWidget(m_user, 0, 1);
    fields->addWidget(m_label3, 1, 0);
    fields->addWidget(m_pwd, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_button1);
    buttons->addWidget(m_button2);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(m_label1);
    whole->addLayout(fields);
    whole->addLayout(buttons);
    FixSizeAndCentre(this, 300, 120);
}

TProxyCredentials TProxyLoginDlg::Credentials() const {
    return {m_user->text().toStdString(), m_pwd->text().toStdString()};
}

// One question from a thread that opens a tunnel.
struct TProxyLoginPrompt::Question {
    std::string proxy;
    std::optional<TProxyCredentials> answer;  // guarded by Questions::lock
    bool answered = false;                    // guarded by Questions::lock
    // Becomes null by itself when the dialog is deleted, so a late cancel finds nothing to close.
    QPointer<QDialog> dialog;                 // GUI thread only
};

struct TProxyLoginPrompt::Questions {
    // Guards closing, open and every question's answer; never held while a
    // dialog runs.
    std::mutex lock;
    // One condition variable serves all the questions. That is why Answer wakes every waiter, and
    // each one checks the flag of its own question.
    std::condition_variable answered;
    bool closing = false;
    std::vector<std::shared_ptr<Question>> open;

    void Answer(Question& question, std::optional<TProxyCredentials> answer) {
        {
            std::lock_guard guard(lock);
            // Later answers are dropped. CancelAll, for example, answers with nothing and then
            // rejects the dialog, whose finished handler answers a second time without effect.
            if (question.answered) return;
            question.answer = std::move(answer);
            question.answered = true;
        }
        answered.notify_all();
    }
};

TProxyLoginPrompt::TProxyLoginPrompt(QWidget* owner) : m_owner(owner), m_questions(std::make_shared<Questions>()) {
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &TProxyLoginPrompt::CancelAll);
    // The installed function owns a share of the questions but only watches the prompt, so a copy
    // still held by a thread does not keep a deleted prompt in use.
    SetProxyCredentialsPrompt([questions = m_questions, prompt = QPointer<TProxyLoginPrompt>(this)](
                                  const std::string& proxy) { return Ask(questions, prompt, proxy); });
}

TProxyLoginPrompt::~TProxyLoginPrompt() {
    // Cancelling comes first: closing is then set, and a call that still arrives through the
    // installed function is refused at once.
    CancelAll();
    SetProxyCredentialsPrompt({});
}

std::optional<TProxyCredentials> TProxyLoginPrompt::Ask(const std::shared_ptr<Questions>& questions,
                                                        const QPointer<TProxyLoginPrompt>& prompt,
                                                        const std::string& proxy) {
    auto question = std::make_shared<Question>();
    question->proxy = proxy;
    {
        std::lock_guard guard(questions->lock);
        // The check and the listing happen under one lock, so a question is either refused here or
        // found by CancelAll; it cannot slip in between.
        if (questions->closing) return std::nullopt;
        questions->open.push_back(question);
    }
    if (OnGuiThread()) {
        // Show returns here only after the dialog has finished and answered, so the wait below
        // passes at once. With the prompt gone, the question is answered as cancelled, or the wait
        // would never end.
        if (prompt) prompt->Show(question, true);
        else questions->Answer(*question, std::nullopt);
    } else {
        // The prompt object lives on the GUI thread: it is looked at there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [questions, prompt, question] {
                if (prompt) prompt->Show(question, false);
                else questions->Answer(*question, std::nullopt);
            },
            Qt::QueuedConnection);
    }
    std::unique_lock guard(questions->lock);
    // The condition is tested before sleeping, so an answer given before this line is not missed.
    questions->answered.wait(guard, [&] { return question->answered; });
    auto& open = questions->open;
    open.erase(std::remove(open.begin(), open.end(), question), open.end());
    // The answer is moved out while the lock is still held, since the guard is released only after
    // the return value is made.
    return std::move(question->answer);
}

void TProxyLoginPrompt::Show(const std::shared_ptr<Question>& question, bool wait) {
    {
        std::lock_guard guard(m_questions->lock);
        if (question->answered) return;  // cancelled before it came up
    }
    auto* dialog = new TProxyLoginDlg(QString::fromStdString(question->proxy), m_owner);
    // The dialog deletes itself once closed, so its pointer must not be used after exec.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    question->dialog = dialog;
    // finished comes for OK, Cancel and closing the window alike. The dialog still exists at that
    // moment, so its fields can be read.
    connect(dialog, &QDialog::finished, dialog, [questions = m_questions, question, dialog](int result) {
        questions->Answer(*question, result == QDialog::Accepted
                                         ? std::optional<TProxyCredentials>(dialog->Credentials())
                                         : std::nullopt);
    });
    // A question of the GUI thread itself needs its answer before it goes on:
    // the dialog's own event loop keeps the GUI running meanwhile. Others are
    // answered when the dialog finishes.
    if (wait) dialog->exec();
    else dialog->open();
}

void TProxyLoginPrompt::CancelAll() {
    std::vector<std::shared_ptr<Question>> open;
    {
        std::lock_guard guard(m_questions->lock);
        m_questions->closing = true;
        // Works on a copy because Answer takes the same lock, which cannot be taken twice by one
        // thread, and because woken callers remove their questions from the list.
        open = m_questions->open;
    }
    for (const std::shared_ptr<Question>& question : open) {
        // Answered before the dialog is closed, so the waiting thread is released even if the
        // queued call below has not run yet.
        m_questions->Answer(*question, std::nullopt);
        // The dialog lives on the GUI thread and is closed there.
        QMetaObject::invokeMethod(
            this,
            [question] {
                if (question->dialog) question->dialog->reject();
            },
            OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
    }
}

}  // namespace tarnwix::gui
