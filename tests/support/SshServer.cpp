// SPDX-License-Identifier: MIT
#include "support/SshServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mwtest {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

bool onPath(const std::string& tool) {
    return run({"sh", "-c", "command -v " + tool}).status == 0;
}

std::string findNssWrapper() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/lib64"}) {
        const std::string path = std::string(dir) + "/libnss_wrapper.so";
        if (fileExists(path)) return path;
    }
    return {};
}

// A port of 127.0.0.1 that nobody listens on just now.
int freePort() {
    // The port in the address stays 0, which lets the kernel choose a free one, and getsockname
    // tells which. Closing the socket gives it up again, so another process can take it before
    // sshd binds; start() tries other ports for that case. The result is 0 when binding fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        // The parent's pid starts four characters after the last ')': in "42 (a) b) S 7" that
        // parenthesis is at index 8 and the 7 at index 12. A text without one, or one that ends
        // too early, is skipped.
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        out[pid] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    }
    closedir(d);
    return out;
}

std::vector<pid_t> descendants(pid_t root) {
    const auto parent = parents();
    std::vector<pid_t> found{root};
    // The list grows while it is walked, hence the index instead of iterators. With 20 a child of
    // 10 and 30 a child of 20, root 10 finds 20 first and then, through it, 30. The root itself is
    // taken out at the end.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// Processes whose HOME is `home`: what sessions started, also after they left
// the server's tree (a session that ends hands its children to init).
std::vector<pid_t> processesWithHome(const std::string& home) {
    std::vector<pid_t> out;
    const std::string wanted = "HOME=" + home;
    for (const auto& [pid, ppid] : parents()) {
        const std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
        // The entries are separated by NUL bytes. A whole entry is compared, so a HOME that merely
        // begins with the wanted path does not match. The min covers a last entry without its NUL,
        // where find returns npos.
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, end - at, wanted) == 0) out.push_back(pid);
            at = end + 1;
        }
    }
    return out;
}

std::string userName() {
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

} // namespace

SshServer::SshServer() : SshServer(Options{}) {}

SshServer::SshServer(const Options& options) : options_(options) {
    // Every check that fails leaves its cause in reason_ and returns before a server is started.
    if (!fileExists(kSshd)) {
        reason_ = std::string(kSshd) + " is missing (openssh-server)";
        return;
    }
    if (!onPath("ssh") || !onPath("ssh-keygen")) {
        reason_ = "ssh or ssh-keygen is missing (openssh-client)";
        return;
    }
    nssWrapper_ = findNssWrapper();
    if (nssWrapper_.empty()) {
        reason_ = "libnss_wrapper.so is missing (libnss-wrapper)";
        return;
    }
    if (!prepare()) return;
    available_ = start();
    if (!available_) reason_ = "sshd did not come up: " + log();
}

SshServer::~SshServer() {
    stop();
    // An empty optional means the variable was not set before, so it is removed rather than set to
    // an empty text.
    for (const auto& [name, value] : savedEnv_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

bool SshServer::prepare() {
    // Two homes keep the sides apart: sessions on the server get remoteHome_, while the ssh client
    // reads its keys and configuration from clientHome_.
    remoteHome_ = dir_ / "remote-home";
    remoteBin_ = dir_ / "remote-bin";
    clientHome_ = dir_ / "client-home";
    for (const auto& d : {remoteHome_, remoteBin_, clientHome_ + "/.ssh"})
        std::filesystem::create_directories(d);
    if (options_.mothwatchOnPath)
        std::filesystem::create_symlink(mothwatchExe(), remoteBin_ + "/mothwatch");
    // sshd as root wants its privilege separation directory.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);

    // This is not a file name ssh tries by default, so the key is offered only where the client's
    // configuration names it.
    const std::string key = clientHome_ + "/.ssh/mothwatch_test_key";
    for (const auto& path : {dir_ / "host_key", key}) {
        // The empty passphrase after -N keeps ssh-keygen from prompting, and lets ssh use the key
        // without a question later.
        auto r = run(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "mothwatch-test", "-f", path});
        if (r.status != 0) {
            reason_ = "ssh-keygen failed: " + r.err;
            return false;
        }
    }
    writeFile(dir_ / "authorized_keys", readFile(key + ".pub"));
    port_ = freePort();

    const std::string user = userName();
    // The client's password entry: the same user, with the client HOME.
    writeFile(dir_ / "passwd", user + ":x:" + std::to_string(getuid()) + ":" +
                                   std::to_string(getgid()) + ":test:" + clientHome_ +
                                   ":/bin/sh\n");
    writeFile(dir_ / "group", user + ":x:" + std::to_string(getgid()) + ":\n");
    return true;
}

bool SshServer::launch() {
    const std::string user = userName();
    // Written at every launch, since start() may have chosen another port. StrictModes is off so
    // that sshd does not judge the owners and modes of the temporary directory. SetEnv gives each
    // session the remote HOME, by which processesWithHome() finds its processes later, and puts
    // remoteBin_ first on PATH.
    writeFile(dir_ / "sshd_config", "Port " + std::to_string(port_) +
                                        "\n"
                                        "ListenAddress 127.0.0.1\n"
                                        "HostKey " +
                                        (dir_ / "host_key") +
                                        "\n"
                                        "AuthorizedKeysFile " +
                                        (dir_ / "authorized_keys") +
                                        "\n"
                                        "PidFile none\n"
                                        "StrictModes no\n"
                                        "UsePAM no\n"
                                        "PasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\n"
                                        "PubkeyAuthentication yes\n"
                                        "PermitRootLogin prohibit-password\n"
                                        "AllowUsers " +
                                        user +
                                        "\n"
                                        "PrintMotd no\n"
                                        "PrintLastLog no\n"
                                        "MaxStartups 100\n"
                                        "LogLevel VERBOSE\n"
                                        "SetEnv HOME=" +
                                        remoteHome_ + " PATH=" + remoteBin_ + ":/usr/bin:/bin\n");
    // The client: the alias with the test's key, and one that offers no key.
    std::string hostKey = readFile(dir_ / "host_key.pub");
    // The public key file reads type, key, comment. Cutting at the last space drops the comment
    // and the line feed, which works because the comment given to ssh-keygen has no space in it.
    hostKey = hostKey.substr(0, hostKey.rfind(' '));
    writeFile(clientHome_ + "/.ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey + "\n");
    // With strict checking an unknown host key is an error and not a question, so known_hosts has
    // to carry the same port as this file.
    writeFile(clientHome_ + "/.ssh/config", "Host " + alias() + " " + aliasWithoutKey() +
                                                "\n"
                                                "  HostName 127.0.0.1\n"
                                                "  Port " +
                                                std::to_string(port_) + "\n  User " + user +
                                                "\n"
                                                "  StrictHostKeyChecking yes\n"
                                                "  IdentitiesOnly yes\n"
                                                "  ConnectTimeout 5\n"
                                                "Host " +
                                                alias() + "\n  IdentityFile " + clientHome_ +
                                                "/.ssh/mothwatch_test_key\n");
    // ssh refuses a configuration file that others can write to.
    chmod((clientHome_ + "/.ssh/config").c_str(), 0600);

    const std::string logPath = dir_ / "sshd.log";
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        // Opened for appending, so log() still shows the earlier output after a restart.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // Not the client's environment (nss_wrapper would hide sshd's own user).
        const char* env[] = {"PATH=/usr/sbin:/usr/bin:/bin", nullptr};
        const std::string config = dir_ / "sshd_config";
        // With -D sshd stays in the foreground, so pid_ remains the server and the sessions can be
        // found below it. With -e it logs to standard error, which is sshd.log here.
        execle(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr), env);
        // Reached only when sshd could not be executed; the parent then sees the child end and
        // gives up waiting.
        _exit(127);
    }
    // 200 tries with 50 ms between them wait about 10 seconds.
    for (int i = 0; i < 200; ++i) {
        if (accepting(port_)) return true;
        int status = 0;
        // An sshd that ended early, for example because its port was taken, is reaped here.
        // Clearing pid_ keeps stop() from signalling a pid that may have been given to another
        // process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return false;
}

bool SshServer::start() {
    if (running()) return true;
    if (launch()) return true;
    // The port was taken between choosing and binding: another one, once
    // only before the first start (a restart keeps its port).
    if (available_) return false;
    // Up to three more ports are tried. launch() writes the server's and the client's files again
    // each time, so both follow the new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        if (launch()) return true;
    }
    return false;
}

void SshServer::stop() {
    if (pid_ <= 0) return;
    // Sessions run in sessions of their own: found through their parents.
    // Stopped first, so nothing forks while the tree is taken down.
    // Whatever was stopped is killed, also when it left the tree meanwhile.
    auto tree = descendants(pid_);
    kill(pid_, SIGSTOP);
    for (pid_t p : tree)
        kill(p, SIGSTOP);
    // A second look finds children forked between the first listing and the stop signals.
    for (pid_t p : descendants(pid_))
        if (std::find(tree.begin(), tree.end(), p) == tree.end()) tree.push_back(p);
    for (pid_t p : tree)
        kill(p, SIGKILL);
    // SIGKILL also ends a stopped process, so none has to be continued first.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Processes that init adopted are no longer below pid_, but still carry the remote HOME they
    // were started with. The test process is spared in case it has that HOME itself.
    for (pid_t p : processesWithHome(remoteHome_))
        if (p != getpid()) kill(p, SIGKILL);
}

std::map<std::string, std::string> SshServer::clientEnvironment() const {
    // ssh finds its .ssh directory through the password database and not through HOME, so
    // nss_wrapper has to be preloaded to answer with the passwd file that prepare() wrote. Without
    // SSH_AUTH_SOCK no key from the user's own agent is used.
    return {{"HOME", clientHome_},
            {"LD_PRELOAD", nssWrapper_},
            {"NSS_WRAPPER_PASSWD", dir_ / "passwd"},
            {"NSS_WRAPPER_GROUP", dir_ / "group"},
            {"SSH_AUTH_SOCK", "\x01unset"}};
}

void SshServer::useClientEnvironment() {
    for (const auto& [name, value] : clientEnvironment()) {
        // Only the first call saves a value. A second one would otherwise record the client's
        // settings as the ones to restore.
        if (!savedEnv_.count(name)) {
            const char* old = std::getenv(name.c_str());
            savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // This marker stands for removing the variable, which an empty value would not do.
        if (value == "\x01unset")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

ProcessResult SshServer::hook(const std::string& event) const {
    // Runs the hook directly, without ssh, but on the home the sessions see, with the named event
    // file as its input.
    return runMothwatch({"hook"}, remoteHome_,
                        {.stdinData = readFile(dataDir() + "/hook-events/" + event)});
}

void SshServer::replaceMothwatch(const std::string& body) const {
    const std::string path = remoteBin_ + "/mothwatch";
    // The path may be the link to the built executable. Writing through it would overwrite that
    // program, so the link is removed first, which leaves its target alone.
    std::filesystem::remove(path);
    // Unless the body exits, the process lives on as sleep for 300 seconds, so the connection
    // stays open after its output.
    writeFile(path, "#!/bin/sh\n" + body + "\nexec sleep 300\n");
    ::chmod(path.c_str(), 0755);
}

std::vector<pid_t> SshServer::sessionProcesses(const std::string& name) const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    for (pid_t p : descendants(pid_)) {
        // The kernel ends this name with a line feed and cuts it to 15 characters, so a longer
        // name never matches.
        std::string comm = readFile("/proc/" + std::to_string(p) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) out.push_back(p);
    }
    return out;
}

std::string SshServer::log() const {
    return readFile(dir_ / "sshd.log");
}

} // namespace mwtest
