// Test helper: a fresh temporary directory set as XDG_CONFIG_HOME for the
// lifetime of the object, so the settings store and secrets land there.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tarnwix::test {

class TempConfigHome {
public:
    TempConfigHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwix-config-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        const char* old = ::getenv("XDG_CONFIG_HOME");
        m_hadOld = old != nullptr;
        if (old) m_old = old;
        ::setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
    }
    ~TempConfigHome() {
        if (m_hadOld)
            ::setenv("XDG_CONFIG_HOME", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

}  // namespace tarnwix::test
