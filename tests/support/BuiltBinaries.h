// Finding the built programs a test runs and reading what they print or write.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwix::test {

// A program of the build: TARNWIX_BIN_DIR (set by CTest) or build/bin.
inline std::string Bin(const std::string& name) {
    const char* dir = std::getenv("TARNWIX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/" + name;
}

// The number after the last marker in a line ("listening on 127.0.0.1:" -> port); 0 when none.
inline int PortAfter(const std::string& line, const std::string& marker) {
    const std::size_t p = line.rfind(marker);
    return p == std::string::npos ? 0 : std::atoi(line.c_str() + p + marker.size());
}

// A whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarnwix::test
