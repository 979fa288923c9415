// The root of the system's reporting classes. An error line names the class of
// the object that reports it, so every class that can report an error derives
// from TObject; ClassName() gives the most derived class's own name.
#pragma once

#include <string>

namespace tarnwix {

class TObject {
public:
    virtual ~TObject() = default;
    // The unqualified name of the object's most derived class ("TIaTcpConn").
    virtual std::string ClassName() const;
};

}  // namespace tarnwix
