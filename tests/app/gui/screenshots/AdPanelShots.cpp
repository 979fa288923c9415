// The announcement panel with a page served from loopback: text, an image and
// a link, in the language of the run.
#include <QBuffer>
#include <QIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "ShotTable.h"
#include "app/gui/TAdPanel.h"
#include "common/MessageTable.h"
#include "support/LoopbackServer.h"

namespace tarnwix::gui::shots {
namespace {

std::string PngOf(const QIcon& icon, int size) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.pixmap(size, size).save(&buffer, "PNG");
    return png.toStdString();
}

QImage AdPanel() {
    const bool chinese = ShotLanguage() == LanguageChinesePRC;
    const std::string page =
        chinese ? "<p><img src=\"logo.png\" align=\"middle\"> <b>春季优惠：</b>三个月服务只需两个月的价格。"
                  " <a href=\"offer.html\">详情</a></p>"
                : "<p><img src=\"logo.png\" align=\"middle\"> <b>Spring offer:</b> three months for the price "
                  "of two. <a href=\"offer.html\">Read more</a></p>";
    const std::string logo = PngOf(QIcon(QStringLiteral(":/icons/tarnwix.svg")), 22);
    test::LoopbackServer server([&](int client) {
        const std::string head = test::LoopbackServer::ReadHead(client);
        const bool image = head.find("GET /logo.png") == 0;
        const std::string& body = image ? logo : page;
        test::LoopbackServer::SendAll(client, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                                  (image ? "image/png" : "text/html; charset=utf-8") +
                                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                                  "\r\nConnection: close\r\n\r\n" + body);
    });

    THttpFetchSettings direct;
    direct.access = THttpProxyAccess::Explicit;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new TAdPanel(&window, direct);
    layout->addWidget(panel);
    window.resize(420, TAdPanel::kHeight);
    bool complete = false;
    QObject::connect(panel, &TAdPanel::DocumentComplete, [&] { complete = true; });
    panel->Navigate(QStringLiteral("http://127.0.0.1:%1/ad.html").arg(server.Port()));
    if (!WaitFor([&] { return complete; })) return {};
    return GrabWindow(window);
}

TShotRegistration adPanel({QStringLiteral("ad-panel"), true, AdPanel});

}  // namespace
}  // namespace tarnwix::gui::shots
