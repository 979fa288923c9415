/*
 * Works out how many bytes to grant the peer as the owner takes data, and enlarges the window when
 * the round trip shows that it is the limit. Taken asks Lend for growth; Lend may call
 * ShrinkIfIdle on other windows, whose growth becomes debt that their own Taken later withholds.
 */
#include "common/ReceiveWindow.h"

#include <algorithm>
#include <vector>

namespace tarnwix {

std::size_t WindowBudget::Lend(std::size_t wanted, ReceiveWindow& borrower, std::chrono::steady_clock::time_point now) {
    if (m_grown + wanted > m_limit) {
        // Works on a copy because ShrinkIfIdle erases from m_grownWindows, which would invalidate
        // the loop's iterator.
        std::vector<ReceiveWindow*> idle;
        for (ReceiveWindow* window : m_grownWindows)
            if (window != &borrower) idle.push_back(window);
        for (ReceiveWindow* window : idle) {
            if (m_grown + wanted <= m_limit) break;
            window->ShrinkIfIdle(now);
        }
    }
    // May be less than wanted: with limit 100, grown 80 and wanted 40, it gives 20. The inner min
    // keeps the unsigned subtraction from wrapping.
    const std::size_t given = std::min(wanted, m_limit - std::min(m_limit, m_grown));
    m_grown += given;
    if (given > 0) m_grownWindows.insert(&borrower);
    return given;
}

ReceiveWindow::ReceiveWindow(std::uint32_t base, std::uint32_t largest, WindowBudget* budget, Clock::time_point now)
    : m_base(base),
      m_largest(std::max(base, largest)),
      m_budget(budget),
      m_size(base),
      m_quarterStart(now),
      m_lastTaken(now) {}

// Returns growth and debt to the budget, which must therefore outlive the window.
ReceiveWindow::~ReceiveWindow() {
    if (!m_budget) return;
    m_budget->m_grown -= m_size - m_base;
    m_budget->m_owed -= m_debt;
    m_budget->m_grownWindows.erase(this);
}

bool ReceiveWindow::ShrinkIfIdle(Clock::time_point now) {
    const std::uint32_t growth = m_size - m_base;
    if (growth == 0 || now - m_lastTaken < kIdle) return false;
    if (m_budget->m_owed + growth > m_budget->m_limit) return false;
    m_budget->m_grown -= growth;
    m_budget->m_owed += growth;
    m_budget->m_grownWindows.erase(this);
    m_debt += growth;
    m_size = m_base;
    return true;
}

std::uint32_t ReceiveWindow::Taken(std::size_t bytes, Clock::time_point now, std::chrono::microseconds rtt,
                                   bool backlogged) {
    m_untold += bytes;
    m_lastTaken = now;
    if (m_untold < m_size / 4) return 0;
    std::uint64_t grant = m_untold;
    m_untold = 0;
    // A quarter taken within half a round trip: the window limits the node.
    const bool windowBound = rtt.count() > 0 && now - m_quarterStart < rtt / 2;
    m_quarterStart = now;
    // Debt is repaid before any growth: with 250 bytes taken and a debt of 100, the grant is 150.
    if (m_debt > 0) {
        const std::uint64_t repaid = std::min(m_debt, grant);
        m_debt -= repaid;
        m_budget->m_owed -= repaid;
        grant -= repaid;
        return static_cast<std::uint32_t>(grant);
    }
    if (windowBound && !backlogged && m_budget && m_size < m_largest) {
        // With a size of 1000, 250 bytes taken and enough budget, the size becomes 2000 and the
        // grant 1250.
        const std::size_t growth = m_budget->Lend(std::min(m_size, m_largest - m_size), *this, now);
        m_size += static_cast<std::uint32_t>(growth);
        grant += growth;
    }
    return static_cast<std::uint32_t>(grant);
}

}  // namespace tarnwix
