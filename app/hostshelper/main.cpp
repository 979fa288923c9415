// tarnwix-hosts-helper enable|disable NAME
// Run through pkexec as the administrator (with pkexec's clean environment);
// see HostsHelper.h. It writes nothing but the built-in hosts file.
#include <sys/stat.h>

#include <iostream>

#include "app/hostshelper/HostsHelper.h"

int main(int argc, char** argv) {
    // New files (the replacement beside the hosts file) get the old file's
    // mode explicitly; nothing is ever created wider than that.
    ::umask(022);
    return tarnwix::RunHostsHelper({argv + 1, argv + argc}, TARNWIX_HOSTS_FILE, std::cerr);
}
