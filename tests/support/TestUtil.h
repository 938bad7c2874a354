// SPDX-License-Identifier: MIT
#pragma once
// Helpers shared by the test topics: a throw-away HOME and real child
// processes of the built executable.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mwtest {

// Path of the built `mothwatch` executable.
std::string mothwatchExe();
// tests/data/ in the source tree.
std::string dataDir();

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// A temporary HOME, also set as $HOME in this process for the lifetime of the
// object (the Paths of this process are computed once, so in-process tests use
// the first HOME they see; child processes always get this one).
class TempHome : public TempDir {
  public:
    TempHome();
    ~TempHome();
    std::string mothwatchDir() const { return path() + "/.mothwatch"; }
    std::string statusPath() const { return mothwatchDir() + "/status.json"; }

  private:
    std::optional<std::string> oldHome_;
};

// The HOME of a test binary that runs the program's code in-process: the
// Paths, Installer::home() and the log's place are fixed at their first use
// in a process, so every test of the binary shares this one (made at the
// first call, removed at exit). Each test clears what it uses.
TempHome& processHome();

struct ProcessResult {
    int status = -1; // exit status; -1 when killed by a signal or not started
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdinData;
    bool closeStdin = true;
    std::map<std::string, std::string> env; // set (or, with empty value "\x01unset", removed)
    std::string cwd;
    double timeoutSeconds = 60;
};

ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built mothwatch with the given arguments and HOME (and no CLAUDE_PID
// unless the options set it).
ProcessResult runMothwatch(const std::vector<std::string>& args, const std::string& home,
                           const RunOptions& options = {});

// A background child whose standard output the test reads line by line
// (standard error goes to a file); killed and reaped at the end at the latest.
class LineChild {
  public:
    explicit LineChild(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    int pid() const { return pid_; }
    // The next whole line without its line feed; nullopt when none came in
    // time or the output ended.
    std::optional<std::string> nextLine(double timeoutSeconds);
    // Lines that arrive within `seconds`.
    std::vector<std::string> linesWithin(double seconds);
    // Closes our end of its standard output, as a reader that goes away.
    void closeOutput();
    // Its exit status once it ended within the time (-1 for a signal, with
    // the signal in *signal), nullopt otherwise.
    std::optional<int> waitExit(double timeoutSeconds, int* signal = nullptr);
    std::string err() const;

  private:
    int pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    TempDir dir_;
};

// A stand-in for the agent's process: a shell that runs `mothwatch hook` with
// each payload as the agent does (a child of it, CLAUDE_PID its own pid),
// then waits to be killed. The sessions it records name this process.
class HookingProcess : public LineChild {
  public:
    HookingProcess(const std::string& home, const std::vector<std::string>& payloads);
    // Once the hooks have run; false when they did not in time.
    bool ready(double timeoutSeconds = 30);
};

// User plus system CPU time a process has used so far, in seconds (0 when gone).
double cpuSeconds(int pid);
// Resident memory of a process in KiB (-1 when gone).
long residentKiB(int pid);

// A real, playable sound: a sine tone as 16-bit mono PCM in a WAV container,
// followed by `silence` seconds of silence (the file plays that much longer).
std::string toneWav(double seconds, unsigned rate = 16000, double hertz = 440,
                    double amplitude = 20000, double silence = 0);
// The loudest sample of raw 16-bit little-endian audio (as parec records it).
int audioPeak(const std::string& raw);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Permission bits of the entry itself (not what a link names); 0 when missing.
unsigned modeOf(const std::string& path);
// Sets the entry's modification time (a link's own) `seconds` into the past.
void setAge(const std::string& path, int seconds);

} // namespace mwtest
