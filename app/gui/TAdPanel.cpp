#include "app/gui/TAdPanel.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImageReader>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/AnnouncementLinks.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

// What a page's <img> may be: the plain raster formats. Anything else (an
// SVG, say, which could name further files) is not decoded.
bool IsShownFormat(const QByteArray& format) {
    static const QByteArrayList kShown = {"png", "jpeg", "jpg", "gif", "bmp", "webp", "ico"};
    return kShown.contains(format.toLower());
}

constexpr int kLongestSide = 4096;

QString DecodePage(const std::string& body, const std::string& contentType) {
    const QByteArray bytes = QByteArray::fromStdString(body);
    // The charset the server names comes first, then the page's own <meta>
    // (GBK pages say so there), then UTF-8.
    const QString type = QString::fromStdString(contentType).toLower();
    const qsizetype at = type.indexOf(QStringLiteral("charset="));
    if (at >= 0) {
        QString charset = type.mid(at + 8).section(QLatin1Char(';'), 0, 0).trimmed();
        charset.remove(QLatin1Char('"'));
        QStringDecoder named(charset.toLatin1().constData());
        if (named.isValid()) return named.decode(bytes);
    }
    QStringDecoder fromPage = QStringDecoder::decoderForHtml(bytes);
    if (fromPage.isValid()) return fromPage.decode(bytes);
    return QString::fromUtf8(bytes);
}

QString AsDocument(const QString& html) {
    if (html.contains(QStringLiteral("<html"), Qt::CaseInsensitive)) return html;
    return QStringLiteral("<html><head></head><body>") + html + QStringLiteral("</body></html>");
}

// A document that only parses: it lists the images a page names and loads
// nothing (the default would read local files for what it cannot find).
class TImageProbe final : public QTextDocument {
public:
    QVariant loadResource(int type, const QUrl&) override {
        return type == QTextDocument::ImageResource ? QVariant(QImage()) : QVariant(QString());
    }
};

}  // namespace

// The one worker thread of the panel: runs the latest job; a job of a load
// that has been replaced gives up at its next wake-up.
class TAdPanel::Worker {
public:
    explicit Worker(const THttpFetchSettings& settings) : m_fetch(settings), m_thread([this] { Run(); }) {}
    ~Worker() { Shutdown(); }

    // Ends the running job and the thread; no job runs after it returns.
    void Shutdown() {
        {
            std::lock_guard lock(m_lock);
            m_quit = true;
            m_jobs.clear();
        }
        Abandon();
        m_ready.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // A new load: the running one gives up, jobs of older loads are dropped.
    quint64 Begin() {
        {
            std::lock_guard lock(m_lock);
            m_jobs.clear();
        }
        const quint64 load = ++m_load;
        m_fetch.Wake();
        return load;
    }
    void Abandon() { Begin(); }
    bool IsCurrent(quint64 load) const { return load == m_load.load(); }

    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(m_lock);
            if (m_quit) return;
            m_jobs.push_back(std::move(job));
        }
        m_ready.notify_one();
    }

    // On the worker: one fetch of `load`, abandoned when a newer load begins.
    THttpFetchResult Fetch(quint64 load, const std::string& address, std::chrono::milliseconds timeLeft) {
        return m_fetch.Get(address, timeLeft, [this, load] { return !IsCurrent(load); });
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_lock);
                m_ready.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
                if (m_quit) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    THttpFetch m_fetch;                // used by the worker only (Wake from anywhere)
    std::atomic<quint64> m_load{0};    // the current load; older ones give up
    std::mutex m_lock;                 // guards m_jobs and m_quit
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_quit = false;
    std::thread m_thread;  // last: runs once everything above exists
};

TAdPanel::TAdPanel(QWidget* parent, THttpFetchSettings settings)
    : QTextBrowser(parent), m_settings(settings), m_worker(std::make_unique<Worker>(settings)) {
    setObjectName(QStringLiteral("AdPanel"));
    setAccessibleName(QString::fromStdString(OwnText("Announcement", "公告")));
    setFixedHeight(kHeight);
    setFrameShape(QFrame::NoFrame);
    setReadOnly(true);
    // Links are judged here, never followed by the browser itself.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setSearchPaths({});
    // Tab moves on to the next control instead of staying in the page, and
    // an empty panel is no stop of the focus chain at all.
    setTabChangesFocus(true);
    UpdateFocusStop();
    connect(this, &QTextBrowser::anchorClicked, this, &TAdPanel::FollowLink);
}

void TAdPanel::UpdateFocusStop() {
    setFocusPolicy(document()->isEmpty() ? Qt::NoFocus : Qt::StrongFocus);
}

TAdPanel::~TAdPanel() {
    // A running job still reaches the panel (and m_worker) until the thread
    // has ended; so the thread ends first, while everything is whole.
    m_worker->Shutdown();
}

bool TAdPanel::IsCurrent(quint64 load) const { return m_worker->IsCurrent(load); }

std::chrono::milliseconds TAdPanel::TimeLeft() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
}

void TAdPanel::Navigate(const QString& address) {
    const quint64 load = m_worker->Begin();
    m_adUrl = address;
    m_pageAddress = address;
    m_deadline = std::chrono::steady_clock::now() + m_settings.timeLimit;
    const std::string page = address.toStdString();
    const std::chrono::milliseconds timeLimit = m_settings.timeLimit;
    m_worker->Post([this, load, page, timeLimit] {
        THttpFetchResult result = m_worker->Fetch(load, page, timeLimit);
        if (result.error == code::Cancelled) return;
        QMetaObject::invokeMethod(this, [this, load, result] { PageArrived(load, result); }, Qt::QueuedConnection);
    });
}

void TAdPanel::Stop() { m_worker->Abandon(); }

void TAdPanel::PageArrived(quint64 load, const THttpFetchResult& page) {
    if (!IsCurrent(load)) return;
    if (page.error != 0) {
        // The fetch has written the error line. The old page goes: it is no
        // longer the announcement.
        m_html.clear();
        m_images.clear();
        clear();
        UpdateFocusStop();
        emit LoadAbandoned();
        return;
    }
    m_pageAddress = QString::fromStdString(page.address);
    m_html = AsDocument(DecodePage(page.body, page.contentType));
    const QStringList images = ImagesOf(m_html);
    if (images.isEmpty()) {
        m_images.clear();
        Show();
        return;
    }
    FetchImages(load, images);
}

QStringList TAdPanel::ImagesOf(const QString& html) const {
    TImageProbe probe;
    probe.setHtml(html);
    const QUrl base(m_pageAddress);
    QStringList found;
    for (QTextBlock block = probe.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat()) continue;
            const QUrl address = base.resolved(QUrl(format.toImageFormat().name()));
            const QString scheme = address.scheme().toLower();
            if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) continue;
            const QString key = address.toString(QUrl::FullyEncoded);
            if (!found.contains(key)) found << key;
        }
    }
    return found;
}

void TAdPanel::FetchImages(quint64 load, const QStringList& addresses) {
    const auto deadline = m_deadline;
    QStringList wanted = addresses.mid(0, kMostImages);
    if (addresses.size() > kMostImages) {
        ErrorCount += 1;
        FormatErrorText(this, 0,
                        m_pageAddress.toStdString() + ": more than " + std::to_string(kMostImages) +
                            " images; only the first are shown");
    }
    m_worker->Post([this, load, wanted, deadline] {
        QHash<QString, QImage> images;
        qint64 pixels = 0;
        for (const QString& address : wanted) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!IsCurrent(load)) return;
            if (left.count() <= 0) {
                ErrorCount += 1;
                FormatErrorText(this, code::HttpTimeout,
                                address.toStdString() + ": no time left of the page's " +
                                    std::to_string(m_settings.timeLimit.count()) + " ms; not loaded");
                continue;
            }
            const THttpFetchResult result = m_worker->Fetch(load, address.toStdString(), left);
            if (result.error == code::Cancelled) return;
            if (result.error != 0) continue;  // the fetch has written the error line

            QByteArray bytes = QByteArray::fromStdString(result.body);
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            const QSize size = reader.size();
            const bool fits = size.isValid() && size.width() <= kLongestSide && size.height() <= kLongestSide &&
                              pixels + qint64(size.width()) * size.height() <= kMostPixels;
            QImage image = IsShownFormat(reader.format()) && fits ? reader.read() : QImage();
            if (image.isNull()) {
                ErrorCount += 1;
                FormatErrorText(this, 0,
                                address.toStdString() + ": not a PNG, JPEG, GIF, BMP, WebP or ICO image of at most " +
                                    std::to_string(kLongestSide) + " pixels a side; not shown");
                continue;
            }
            pixels += qint64(image.width()) * image.height();
            images.insert(address, image);
        }
        QMetaObject::invokeMethod(this, [this, load, images] { ImagesArrived(load, images); }, Qt::QueuedConnection);
    });
}

void TAdPanel::ImagesArrived(quint64 load, const QHash<QString, QImage>& images) {
    if (!IsCurrent(load)) return;
    m_images = images;
    Show();
}

void TAdPanel::Show() {
    document()->setBaseUrl(QUrl(m_pageAddress));
    setHtml(m_html);
    UpdateFocusStop();
    emit DocumentComplete();
}

QVariant TAdPanel::loadResource(int type, const QUrl& name) {
    // Only what was fetched, and never nothing: an empty answer would let the
    // document look for the resource itself (local files, data: addresses).
    if (type == QTextDocument::ImageResource) {
        const QUrl address = QUrl(m_pageAddress).resolved(name);
        return m_images.value(address.toString(QUrl::FullyEncoded), QImage());
    }
    return QString();
}

void TAdPanel::FollowLink(const QUrl& link) {
    if (!link.isValid()) return;  // what Qt cannot read as a link leads nowhere
    const AnnouncementLink judged = JudgeAnnouncementLink(
        m_adUrl.toStdString(), m_pageAddress.toStdString(), link.toString(QUrl::FullyEncoded).toStdString());
    switch (judged.action) {
        case AnnouncementLinkAction::LoadInPanel: Navigate(m_adUrl); break;
        case AnnouncementLinkAction::OpenInBrowser:
            QDesktopServices::openUrl(QUrl(QString::fromStdString(judged.address), QUrl::StrictMode));
            break;
        case AnnouncementLinkAction::Refuse: break;
    }
}

}  // namespace tarnwix::gui
