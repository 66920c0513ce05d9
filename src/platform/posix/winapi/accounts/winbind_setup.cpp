// Whether this machine takes its accounts from winbind, from what the machine
// itself says: its name service configuration, Samba's configuration and
// winbindd's socket. When it does and winbindd does not answer, names and ids
// must not be taken from NSS alone (a local account of the same name, an
// S-1-22 SID for a domain user's uid): see UnansweredWinbindSource.
#include "platform/posix/winapi/accounts/winbind.h"

#include <fstream>
#include <sys/stat.h>

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "passwd: files winbind" or "group: ... winbind ..." (any letters of the
// source's name, such as "winbind" in "[NOTFOUND=return] winbind").
bool NsswitchNamesWinbind(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Lower(line.substr(0, line.find('#')));
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string database = Trimmed(line.substr(0, colon));
        if ((database == "passwd" || database == "group") &&
            line.find("winbind", colon) != std::string::npos)
            return true;
    }
    return false;
}

// [global] of smb.conf: "security = ads" or "domain", or a server role of a
// member or a domain controller. Parameter names ignore case and blanks, as
// Samba reads them.
bool SambaIsDomainMember(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool global = true; // parameters before any section are global
    while (std::getline(in, line)) {
        std::string text = Lower(Trimmed(line));
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text[0] == '[') {
            std::string section;
            for (char c : text.substr(1, text.find(']') - 1))
                if (c != ' ' && c != '\t')
                    section += c;
            global = section == "global";
            continue;
        }
        size_t equals = text.find('=');
        if (!global || equals == std::string::npos)
            continue;
        std::string name;
        for (char c : text.substr(0, equals))
            if (c != ' ' && c != '\t')
                name += c;
        std::string value = Trimmed(text.substr(equals + 1));
        if (name == "security" && (value == "ads" || value == "domain"))
            return true;
        if (name == "serverrole" && (value.find("member") != std::string::npos ||
                                     value.find("domain controller") != std::string::npos))
            return true;
    }
    return false;
}

bool IsSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

WinbindSetup WinbindSetupOf(const std::string& nsswitchConf, const std::string& smbConf,
                            const std::string& socketPath) {
    WinbindSetup setup;
    setup.nsswitch = NsswitchNamesWinbind(nsswitchConf);
    setup.sambaMember = SambaIsDomainMember(smbConf);
    setup.socket = IsSocket(socketPath);
    return setup;
}

WinbindSetup WinbindSetupOfMachine() {
    return WinbindSetupOf("/etc/nsswitch.conf", "/etc/samba/smb.conf", "/run/samba/winbindd/pipe");
}
