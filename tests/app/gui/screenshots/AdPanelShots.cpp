// The announcement panel on its own, showing a page served from loopback.
#include <QBuffer>
#include <QIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "AnnouncementServer.h"
#include "ShotTable.h"
#include "app/gui/TAdPanel.h"
#include "common/MessageTable.h"
#include "support/LoopbackServer.h"

namespace tarnwix::gui::shots {

namespace {

// The buffer writes straight into png through the pointer it is given, so png is declared first
// and outlives it. The copy into std::string keeps zero bytes, because toStdString goes by length.
std::string PngOf(const QIcon& icon, int size) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.pixmap(size, size).save(&buffer, "PNG");
    return png.toStdString();
}

}  // namespace

TAnnouncementServer::TAnnouncementServer()
    : m_page(ShotLanguage() == LanguageChinesePRC
                 ? "<p><img src=\"logo.png\" align=\"middle\"> <b>春季优惠：</b>三个月服务只需两个月的价格。"
                   " <a href=\"offer.html\">详情</a></p>"
                 : "<p><img src=\"logo.png\" align=\"middle\"> <b>Spring offer:</b> 3 months for 2. "
                   "<a href=\"offer.html\">More</a></p>"),
      m_logo(PngOf(QIcon(QStringLiteral(":/icons/tarnwix.svg")), 22)) {
    // The handler reads m_page and m_logo through this. Both are filled in the initializer list
    // before the server exists, and m_server is declared last, so it is destroyed before the
    // strings.
    m_server = std::make_unique<test::LoopbackServer>([this](int client) {
        const std::string head = test::LoopbackServer::ReadHead(client);
        // Comparing with 0 ties the match to the start of the request. Any other path, offer.html
        // included, gets the page.
        const bool image = head.find("GET /logo.png") == 0;
        const std::string& body = image ? m_logo : m_page;
        // Content-Length counts bytes, as size() does, so the Chinese text is measured in its
        // UTF-8 form.
        test::LoopbackServer::SendAll(client, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                                  (image ? "image/png" : "text/html; charset=utf-8") +
                                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                                  "\r\nConnection: close\r\n\r\n" + body);
    });
}

// Defined here because the header only forward-declares LoopbackServer, and unique_ptr needs the
// complete type to delete it.
TAnnouncementServer::~TAnnouncementServer() = default;

QString TAnnouncementServer::PageAddress() const {
    return QStringLiteral("http://127.0.0.1:%1/ad.html").arg(m_server->Port());
}

namespace {

QImage AdPanel() {
    TAnnouncementServer server;
    THttpFetchSettings direct;
    direct.access = THttpProxyAccess::Explicit;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new TAdPanel(&window, direct);
    layout->addWidget(panel);
    window.resize(420, TAdPanel::kHeight);
    bool complete = false;
    // Connected before Navigate, so that an early completion is not missed.
    QObject::connect(panel, &TAdPanel::DocumentComplete, [&] { complete = true; });
    panel->Navigate(server.PageAddress());
    if (!WaitFor([&] { return complete; })) return {};
    return GrabWindow(window);
}

TShotRegistration adPanel({QStringLiteral("ad-panel"), true, AdPanel});

}  // namespace
}  // namespace tarnwix::gui::shots
