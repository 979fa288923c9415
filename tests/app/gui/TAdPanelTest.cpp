// The announcement panel against a scripted HTTP server on loopback: the page
// and its image show, links lead where they should (the URL handler stands in
// for the user's browser), nothing is loaded that was not fetched, and pages
// that are too large or too slow are abandoned with an error line.
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <mutex>

#include "app/gui/TAdPanel.h"
#include "common/ErrorLog.h"
#include "tests/support/LoopbackServer.h"

using tarnwix::gui::TAdPanel;
using tarnwix::test::LoopbackServer;
using namespace std::chrono_literals;

// Stands in for the user's browser: records what it was asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to be a slot with this signature, because QDesktopServices calls it by its name, given
    // as "Open".
    void Open(const QUrl& url) { opened << url; }
};

class TAdPanelTest : public QObject {
    Q_OBJECT

private:
    std::mutex m_lock;  // guards m_paths: the server's threads add, the test reads
    QStringList m_paths;
    // The 7x5 PNG, used twice: as the body of /dot.png and inline in the page as a data: image.
    QByteArray m_png;
    QTemporaryDir m_dir;
    QString m_localImage;
    // Declared after the lock, the paths and the image, which Serve uses from the server's
    // threads, so it is destroyed before them.
    std::unique_ptr<LoopbackServer> m_server;
    UrlCatcher m_browser;

    QString Address(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server->Port()).arg(path);
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    QStringList Paths() {
        std::lock_guard lock(m_lock);
        return m_paths;
    }
    // Answers one request per connection. A path without a branch here, such as /missing.html,
    // gets no reply at all.
    void Serve(int client) {
        const std::string head = LoopbackServer::ReadHead(client);
        if (head.size() < 5) return;  // the client gave up before asking
        // Takes the text between the first two spaces. In "GET /ad.html HTTP/1.1" the second space
        // is at 12, so 12 - 4 = 8 characters from position 4 give "/ad.html".
        const std::string path = head.substr(4, head.find(' ', 4) - 4);
        {
            std::lock_guard lock(m_lock);
            m_paths << QString::fromStdString(path);
        }
        auto answer = [&](const std::string& type, const std::string& body) {
            LoopbackServer::SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        };
        if (path == "/ad.html") {
            answer("text/html",
                   "<p><a href=\"other.html\">Other</a> <a href=\"javascript:alert(1)\">Script</a> "
                   "<img src=\"dot.png\"> <img src=\"file://" +
                       m_localImage.toStdString() + "\"> <img src=\"data:image/png;base64," +
                       m_png.toBase64().toStdString() + "\"> Hello</p>");
        } else if (path == "/dot.png") {
            answer("image/png", m_png.toStdString());
        } else if (path == "/gbk.html") {
            // "公告" in GBK, named by the page itself.
            answer("text/html", "<html><head><meta charset=\"gbk\"></head><body>\xb9\xab\xb8\xe6</body></html>");
        } else if (path == "/big.html") {
            // 5000 bytes, to go over the limit of 4096 that Limits() sets.
            answer("text/html", std::string(5000, 'x'));
        } else if (path == "/stalled.html") {
            // The page itself arrives whole; only its image hangs, which keeps the load
            // unfinished.
            answer("text/html", "<p><img src=\"stalled.png\"> Waiting</p>");
        } else if (path == "/slow.html" || path == "/stalled.png") {
            // Promises 100 bytes, sends the three of "<p>" and then waits for the client to close.
            // The load can therefore end only by its time limit or by the panel giving up.
            LoopbackServer::SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<p>");
            LoopbackServer::WaitClosed(client);
        }
    }
    static tarnwix::THttpFetchSettings Limits(std::size_t maxBytes = 4096, std::chrono::milliseconds time = 5000ms) {
        tarnwix::THttpFetchSettings settings;
        settings.access = tarnwix::THttpProxyAccess::Explicit;  // direct
        settings.maxBytes = maxBytes;
        settings.timeLimit = time;
        return settings;
    }
    // Loads a page and waits for the outcome.
    static bool Load(TAdPanel& panel, const QString& address) {
        // Both spies are in place before Navigate, so an early signal is not missed.
        QSignalSpy complete(&panel, &TAdPanel::DocumentComplete);
        QSignalSpy abandoned(&panel, &TAdPanel::LoadAbandoned);
        panel.Navigate(address);
        // On failure the macro returns without a value, which a bool function does not allow,
        // hence the lambda. After a timeout the test is already marked as failed and Load goes on
        // to return false.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(complete.count() + abandoned.count() > 0, 10000); }();
        return complete.count() == 1;
    }
    // Where on the viewport the text `word` stands.
    static QPoint PointOf(TAdPanel& panel, const QString& word) {
        QTextCursor cursor = panel.document()->find(word);
        // find() leaves the cursor behind the word. One character past its start is inside the
        // link, so the click does not land on its edge.
        cursor.setPosition(cursor.selectionStart() + 1);
        return panel.cursorRect(cursor).center();
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // 7x5 here and 9x9 for the local file, so that the size tells which image was loaded.
        QImage dot(7, 5, QImage::Format_ARGB32);
        dot.fill(Qt::red);
        QBuffer buffer(&m_png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(dot.save(&buffer, "PNG"));
        m_localImage = m_dir.filePath(QStringLiteral("local.png"));
        QVERIFY(QImage(9, 9, QImage::Format_ARGB32).save(m_localImage));
        // Started only after the image data is complete, since Serve reads it without a lock.
        m_server = std::make_unique<LoopbackServer>([this](int client) { Serve(client); });
        // The schemes the panel must refuse are caught as well: a link wrongly passed on is
        // recorded instead of opening something on the machine.
        for (const char* scheme : {"http", "https", "file", "javascript", "res", "data"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_browser, "Open");
    }
    void cleanupTestCase() {
        // The handlers are process-wide and point to m_browser, so they are taken back before it
        // goes.
        for (const char* scheme : {"http", "https", "file", "javascript", "res", "data"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    void init() {
        std::lock_guard lock(m_lock);
        m_paths.clear();
        m_browser.opened.clear();
    }

    void ShowsThePageWithOnlyTheImageItFetched() {
        TAdPanel panel(nullptr, Limits());
        QCOMPARE(panel.objectName(), QStringLiteral("AdPanel"));
        QCOMPARE(panel.height(), TAdPanel::kHeight);
        QVERIFY(Load(panel, Address("/ad.html")));
        QVERIFY(panel.toPlainText().contains(QStringLiteral("Hello")));
        // The exact list shows that the page came first and that its one relative image was the
        // only other request.
        QCOMPARE(Paths(), QStringList({"/ad.html", "/dot.png"}));

        QTextDocument* document = panel.document();
        const QImage fetched = document->resource(QTextDocument::ImageResource, QUrl(Address("/dot.png"))).value<QImage>();
        QCOMPARE(fetched.size(), QSize(7, 5));
        // A local file and an inline data: image are named on the page, but
        // the browser gets nothing for them.
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                // Text fragments have no image name, so only the image fragments are looked up.
                if (!it.fragment().charFormat().isImageFormat()) continue;
                const QString name = it.fragment().charFormat().toImageFormat().name();
                if (name.endsWith(QStringLiteral("dot.png"))) continue;
                QVERIFY2(document->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>().isNull(),
                         qPrintable(name));
            }
        }
    }

    void LinksLeadToTheBrowserThePanelOrNowhere() {
        TAdPanel panel(nullptr, Limits());
        // Clicks need a laid-out, visible panel, and PointOf gives positions in its viewport.
        panel.resize(600, TAdPanel::kHeight);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(Load(panel, Address("/ad.html")));

        // A click on a link to another page: the user's browser opens it.
        QTest::mouseClick(panel.viewport(), Qt::LeftButton, {}, PointOf(panel, "Other"));
        // The page says only "other.html"; the panel completes it with its own address.
        QCOMPARE(m_browser.opened, QList<QUrl>({QUrl(Address("/other.html"))}));
        // A click on a script link: nothing at all.
        QTest::mouseClick(panel.viewport(), Qt::LeftButton, {}, PointOf(panel, "Script"));
        QCOMPARE(m_browser.opened.size(), 1);

        // Passed in directly, as the page does not hold them. The last one has a space before the
        // scheme and a tab within it.
        for (const char* link : {"javascript:alert(1)", "file:///etc/passwd", "res://ieframe.dll/navcancl.htm",
                                 "data:text/html,x", " java\tscript:alert(1)"})
            panel.FollowLink(QUrl(QString::fromLatin1(link)));
        QCOMPARE(m_browser.opened.size(), 1);

        // The announcement page itself, in another letter case: it loads in the panel.
        QSignalSpy complete(&panel, &TAdPanel::DocumentComplete);
        panel.FollowLink(QUrl(QStringLiteral("AD.HTML")));
        QTRY_COMPARE(complete.count(), 1);
        QCOMPARE(m_browser.opened.size(), 1);
        // One request from Load and one from this link. Both use the page's own spelling, though
        // the link said AD.HTML.
        QCOMPARE(Paths().count(QStringLiteral("/ad.html")), 2);
        QCOMPARE(Paths().count(QStringLiteral("/other.html")), 0);
    }

    void DecodesThePageInTheCharsetItNames() {
        TAdPanel panel(nullptr, Limits());
        QVERIFY(Load(panel, Address("/gbk.html")));
        // Four bytes become two characters. The reply's Content-Type names no charset, so the
        // page's meta tag has to decide.
        QCOMPARE(panel.toPlainText(), QStringLiteral("公告"));
    }

    void PagesTooLargeOrTooSlowAreAbandonedWithAnErrorLine() {
        struct Case {
            QString path;
            tarnwix::THttpFetchSettings limits;
            std::string says;
        } cases[] = {
            {"/big.html", Limits(4096), "larger than 4096 bytes"},
            {"/slow.html", Limits(4096, 300ms), "not loaded within 300 ms"},
            {"/missing.html", Limits(), "not loaded"},
        };
        for (const Case& c : cases) {
            TAdPanel panel(nullptr, c.limits);
            // Loads a good page first, so that the panel has text to lose when the next page
            // fails.
            QVERIFY(Load(panel, Address("/ad.html")));
            QVERIFY(!Load(panel, Address(c.path)));
            QVERIFY(panel.toPlainText().isEmpty());  // the old page is no announcement any more
            const std::string line = tarnwix::ReadLastError();
            // The newest error line must name both the address and the reason.
            QVERIFY2(line.find(Address(c.path).toStdString()) != std::string::npos, line.c_str());
            QVERIFY2(line.find(c.says) != std::string::npos, line.c_str());
        }
    }

    void APanelGoesWhileItsImagesLoad() {
        auto panel = std::make_unique<TAdPanel>(nullptr, Limits());
        QSignalSpy complete(panel.get(), &TAdPanel::DocumentComplete);
        panel->Navigate(Address("/stalled.html"));
        // Once the server has seen this request, the page has been read and the panel is busy with
        // the image.
        QTRY_VERIFY(Paths().contains(QStringLiteral("/stalled.png")));
        panel.reset();  // its worker is inside the image's fetch
        // Completion waits for the images, so a panel that goes before then has not announced it.
        QCOMPARE(complete.count(), 0);
    }

    void ANewPageReplacesOneStillLoading() {
        TAdPanel panel(nullptr, Limits());
        QSignalSpy complete(&panel, &TAdPanel::DocumentComplete);
        QSignalSpy abandoned(&panel, &TAdPanel::LoadAbandoned);
        // The counter is process-wide and earlier tests raise it, so only the difference counts.
        const std::uint32_t errors = tarnwix::ErrorCount.load();
        panel.Navigate(Address("/slow.html"));
        // Makes sure the first load has really begun; otherwise there would be nothing to replace.
        QTRY_VERIFY(Paths().contains(QStringLiteral("/slow.html")));
        panel.Navigate(Address("/ad.html"));
        QTRY_COMPARE(complete.count(), 1);
        // Leaves time for a late signal from the replaced load, which would spoil the two counts
        // below.
        QTest::qWait(100);
        QCOMPARE(complete.count(), 1);
        QCOMPARE(abandoned.count(), 0);
        QCOMPARE(tarnwix::ErrorCount.load(), errors);  // giving up is no error
        QVERIFY(panel.toPlainText().contains(QStringLiteral("Hello")));
    }
};

QTEST_MAIN(TAdPanelTest)
#include "TAdPanelTest.moc"
