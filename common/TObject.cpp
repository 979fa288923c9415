/*
 * Finds an object's class name at run time by demangling its type information and then cutting off
 * the enclosing namespaces.
 */
#include "common/TObject.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tarnwix {

namespace {

// Drops the namespaces of a demangled name but keeps template arguments whole:
// "tarnwix::TIaTcpConn" -> "TIaTcpConn".
std::string Unqualified(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<' || c == '(')
            ++depth;
        else if (c == '>' || c == ')')
            --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // Only a :: outside brackets moves the start, so a::B<c::D> gives B<c::D>.
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

}  // namespace

std::string TObject::ClassName() const {
    // Called from a constructor or destructor, this names the class being built or destroyed, not
    // the most derived one.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return Unqualified(status == 0 && demangled ? demangled.get() : mangled);
}

}  // namespace tarnwix
