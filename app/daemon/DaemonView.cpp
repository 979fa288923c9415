#include "app/daemon/DaemonView.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "common/ErrorLog.h"

namespace tarnwix {

namespace {

std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(log.substr(start, end - start));
    }
    return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TDaemonView::TDaemonView() {
    // A pipe or the journal sees each line as it is written, not when the
    // process ends.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void TDaemonView::SetStatusText(const std::string& text) {
    // The status panel of a window shows the latest error line; here every
    // error line goes to standard error already.
    const bool errorLine = !text.empty() && text == ReadLastError();
    std::lock_guard lock(m_lock);
    if (text == m_lastStatus) return;
    m_lastStatus = text;
    if (!errorLine) std::cout << text << std::endl;
}

void TDaemonView::ShowMessage(MessageKind, const std::string& text) {
    PrintNewErrorLines();
    // A message that repeats the error line just printed (its text after the
    // time and the origin) is not printed again.
    if (!text.empty() && EndsWith(ReadLastError(), text)) return;
    std::lock_guard lock(m_lock);
    std::cerr << text << std::endl;
}

void TDaemonView::AskForAccount() {
    std::lock_guard lock(m_lock);
    std::cerr << "Set the account with: tarnwixd config account <account>  (password on standard input)" << std::endl;
}

void TDaemonView::ShowAnnouncement(const std::string& address) {
    std::lock_guard lock(m_lock);
    std::cout << "Announcement: " << address << std::endl;
}

void TDaemonView::OpenAddress(const std::string& address) {
    std::lock_guard lock(m_lock);
    std::cout << "The service asks to open: " << address << std::endl;
}

void TDaemonView::PrintNewErrorLines() {
    const std::string log = ReadErrorLog();
    std::lock_guard lock(m_lock);
    if (log == m_seenLog) return;
    // The log only drops lines at its front and adds at its end: the new lines
    // follow the longest tail of what was seen that begins the log now.
    const std::vector<std::string> seen = Lines(m_seenLog);
    const std::vector<std::string> now = Lines(log);
    std::size_t overlap = 0;
    for (std::size_t k = std::min(seen.size(), now.size()); k > 0; --k) {
        if (std::equal(seen.end() - static_cast<long>(k), seen.end(), now.begin())) {
            overlap = k;
            break;
        }
    }
    for (std::size_t i = overlap; i < now.size(); ++i) std::cerr << now[i] << std::endl;
    m_seenLog = log;
}

}  // namespace tarnwix
