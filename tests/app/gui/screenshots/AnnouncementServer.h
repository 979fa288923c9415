// A sample announcement page (text, the program's icon, a link) in the
// language of the run, served from loopback for the shots that show the
// announcement panel.
#pragma once

#include <QString>
#include <memory>

namespace tarnwix::test {
class LoopbackServer;
}

namespace tarnwix::gui::shots {

class TAnnouncementServer {
public:
    TAnnouncementServer();
    ~TAnnouncementServer();
    // The page's address.
    QString PageAddress() const;

private:
    std::string m_page;
    std::string m_logo;
    std::unique_ptr<test::LoopbackServer> m_server;
};

}  // namespace tarnwix::gui::shots
