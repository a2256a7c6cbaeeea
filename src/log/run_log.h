// The run log: one process-wide text stream, appended to by every run, in
// {temp folder}\OmbrelLogs\OmbrelVoskUpdateRules.log. The log is best effort:
// when the file cannot be opened every write is dropped silently and the run
// goes on unchanged.
//
// Every message is one line, ended with std::endl. The stream hands each line
// to the file with a single append write, so lines of runs that share the file
// never cut into each other; only a line too long for the memory left is
// written in pieces, or cut short with a mark. A line holds only what its
// writer meant: the control bytes 00-1F and 7F inside it are written as \xNN,
// so that a name or value with a line end in it cannot add a line of its own.
//
// The log's folder may be one that others can write (the system's temp
// folder): the file is opened only where neither it nor OmbrelLogs is a link
// or junction and it has no other hard link; otherwise the run goes on
// without a log, as it does when the folder is missing.
#ifndef OMBREL_LOG_RUN_LOG_H_
#define OMBREL_LOG_RUN_LOG_H_

#include <ostream>
#include <string>

namespace ombrel {

/// The process-wide run log stream.
extern std::ostream& RunLog;

/// {temp folder}\OmbrelLogs\OmbrelVoskUpdateRules.log, as the UTF-16 text
/// that names the file whatever the temp folder's name holds.
std::u16string MakeLogFilePath();

/// Binds RunLog to the file at `path`, opened for appending and shared; a
/// failed open leaves RunLog in the failed state. Closes any earlier file.
void OpenRunLog(const std::u16string& path);
/// Flushes and closes the file; RunLog is in the failed state afterwards.
void CloseRunLog();

/// RunLog bound to its file for as long as the object lives: the program's
/// entry makes one, once the process is prepared for an unattended run (on
/// Windows no dialog may wait for a user while the file is opened), and
/// holds it to its end.
class RunLogFile {
 public:
  /// OpenRunLog(path).
  explicit RunLogFile(const std::u16string& path) { OpenRunLog(path); }
  /// CloseRunLog().
  ~RunLogFile() { CloseRunLog(); }
  RunLogFile(const RunLogFile&) = delete;
  RunLogFile& operator=(const RunLogFile&) = delete;
};

/// How every run's header line begins.
extern const char kRunHeaderStart[];

/// "######## Extracting Trace Rules - {local time} ########", on a line of its
/// own: after a file that ends inside a line (a run cut short by a full disk
/// or a size limit), a line end goes first.
void WriteRunHeader();

// Keeps RunLog constructed for every translation unit that uses it, also
// during static initialisation (the iostream "nifty counter" pattern).
struct RunLogInit {
  RunLogInit();
  ~RunLogInit();
};
static RunLogInit run_log_init;

}  // namespace ombrel

#endif  // OMBREL_LOG_RUN_LOG_H_
