// The announcement panel of the main window: a read-only text browser that
// shows the announcement page. Our own HTTP client fetches the page and its
// images on a worker thread; the browser itself never fetches or reads
// anything (every resource it asks for comes from what was fetched), runs no
// script and follows no link on its own: a link to another web page opens in
// the user's browser, the announcement page itself loads here again, anything
// else goes nowhere.
#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>

#include "common/TObject.h"
#include "platform/HttpFetch.h"

namespace tarnwix::gui {

class TAdPanel : public QTextBrowser, public TObject {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;
    // The most images one page may bring, and the most pixels they may hold
    // together once decoded.
    static constexpr int kMostImages = 32;
    static constexpr qint64 kMostPixels = 8 * 1024 * 1024;

    // `settings` bound every load (1 MiB per page or image, 15 s for the page
    // and its images together) and name the proxy access.
    explicit TAdPanel(QWidget* parent = nullptr, THttpFetchSettings settings = {});
    ~TAdPanel() override;

    // Stops what is loading and loads the announcement page `address`, which
    // is from now on the page this panel shows.
    void Navigate(const QString& address);
    // Stops what is loading; the panel keeps what it shows.
    void Stop();

    // The announcement page as navigated to, and where it was loaded from.
    QString AdUrl() const { return m_adUrl; }
    QString PageAddress() const { return m_pageAddress; }

signals:
    // The page and its images are loaded and shown ("document complete").
    void DocumentComplete();
    // The page could not be loaded; its error line is in the error log.
    void LoadAbandoned();

public slots:
    // What following a link on the page does (a click on it ends here).
    void FollowLink(const QUrl& link);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    // The panel is a stop of the focus chain only while it shows a page.
    void UpdateFocusStop();
    class Worker;

    void PageArrived(quint64 load, const THttpFetchResult& page);
    void ImagesArrived(quint64 load, const QHash<QString, QImage>& images);
    void FetchImages(quint64 load, const QStringList& addresses);
    void Show();
    bool IsCurrent(quint64 load) const;
    QStringList ImagesOf(const QString& html) const;
    std::chrono::milliseconds TimeLeft() const;

    THttpFetchSettings m_settings;
    QString m_adUrl;
    QString m_pageAddress;
    QString m_html;                     // the page being loaded or shown
    QHash<QString, QImage> m_images;    // by absolute address: all the browser may show
    std::chrono::steady_clock::time_point m_deadline;
    std::unique_ptr<Worker> m_worker;   // last: stopped first
};

}  // namespace tarnwix::gui
