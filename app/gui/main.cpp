// tarnwix: the desktop program. Everything is built by the windows' classes;
// this file only wires them.
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return 0;
}
