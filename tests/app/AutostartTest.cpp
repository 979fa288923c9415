// "Start with the desktop session": the XDG autostart entry is written and
// removed, is a valid desktop entry with its start delay, quotes an unusual
// program path, and an entry the desktop switched off counts as off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/TAutostart.h"
#include "tests/support/TempConfigHome.h"

namespace tarnwix {
namespace {

// A file that can't be opened gives an empty string instead of an exception, so a missing entry
// shows up as a failed text check.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// desktop-file-validate, the desktop's own checker (scripts/install-deps).
bool ValidDesktopEntry(const std::string& path) {
    // Zero means the shell found the tool and the tool accepted the file, so a machine without it
    // fails here just as an invalid entry does.
    return std::system(("desktop-file-validate '" + path + "' >&2").c_str()) == 0;
}

TEST(Autostart, SwitchingOnWritesAValidEntryWithItsDelayAndOffRemovesIt) {
    test::TempConfigHome home;
    TAutostart autostart({}, "/usr/bin/tarnwix");
    EXPECT_EQ(autostart.EntryPath(), home.Path() + "/autostart/org.brindlecom.Tarnwix.desktop");
    EXPECT_FALSE(autostart.Enabled());
    std::string error;
    ASSERT_TRUE(autostart.SetEnabled(true, error)) << error;
    EXPECT_TRUE(autostart.Enabled());
    const std::string text = ReadFile(autostart.EntryPath());
    // The newlines on both sides make this match a whole line, so a plain path must come out
    // without quotes.
    EXPECT_NE(text.find("\nExec=/usr/bin/tarnwix\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-Delay=5\n"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::status(autostart.EntryPath()).permissions(), std::filesystem::perms(0644));
    EXPECT_TRUE(ValidDesktopEntry(autostart.EntryPath()));

    ASSERT_TRUE(autostart.SetEnabled(false, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(autostart.EntryPath()));
    EXPECT_TRUE(autostart.SetEnabled(false, error)) << "switching off twice is no failure";
    // The folder itself has to outlive the entry, as the iterator throws on a missing one; a count
    // of 0 also shows that no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.Path() + "/autostart"),
                            std::filesystem::directory_iterator{}),
              0);
}

TEST(Autostart, AnEntryTheDesktopSwitchedOffIsOffUntilSwitchedOnAgain) {
    test::TempConfigHome home;
    TAutostart autostart({}, "/usr/bin/tarnwix");
    std::string error;
    ASSERT_TRUE(autostart.SetEnabled(true, error));
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // Enabled() reads it.
        std::ofstream(autostart.EntryPath()) << "[Desktop Entry]\nType=Application\nExec=tarnwix\n" << off << "\n";
        EXPECT_FALSE(autostart.Enabled()) << off;
        // Switching on has to replace the off key, which also gives the next round an entry that
        // starts out enabled.
        ASSERT_TRUE(autostart.SetEnabled(true, error));
        EXPECT_TRUE(autostart.Enabled());
    }
}

TEST(Autostart, UnusualProgramPathsAreQuotedOrLeftOut) {
    test::TempConfigHome home;
    // Two escapings stack up: quoting turns $ into \$, then the desktop file's string rule doubles
    // that backslash, giving \\$ in the file. A single backslash therefore ends up as four, and %
    // becomes %%. A path with a line break would put Hidden=true on a line of its own, so the bare
    // program name is written instead.
    const struct {
        std::string program, exec;
    } cases[] = {
        {"/opt/My Apps/tarnwix", "Exec=\"/opt/My Apps/tarnwix\""},
        {"/opt/a$b/100%/tarnwix", "Exec=\"/opt/a\\\\$b/100%%/tarnwix\""},
        {"/opt/back\\slash/tarnwix", "Exec=\"/opt/back\\\\\\\\slash/tarnwix\""},
        {"/opt/x\nHidden=true/tarnwix", "Exec=tarnwix"},
    };
    for (const auto& c : cases) {
        TAutostart autostart({}, c.program);
        std::string error;
        ASSERT_TRUE(autostart.SetEnabled(true, error)) << error;
        const std::string text = ReadFile(autostart.EntryPath());
        EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
        EXPECT_TRUE(autostart.Enabled()) << c.program;
        EXPECT_TRUE(ValidDesktopEntry(autostart.EntryPath())) << c.program;
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsAClearError) {
    test::TempConfigHome home;
    // A regular file stands where a parent folder is needed, so creating the folder below it fails
    // whatever the user's rights.
    std::ofstream(home.Path() + "/file") << "x";
    TAutostart autostart(home.Path() + "/file", "/usr/bin/tarnwix");
    std::string error;
    EXPECT_FALSE(autostart.SetEnabled(true, error));
    EXPECT_NE(error.find("Could not create " + home.Path() + "/file/autostart"), std::string::npos) << error;
    EXPECT_FALSE(autostart.Enabled());
}

}  // namespace
}  // namespace tarnwix
