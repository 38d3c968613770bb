// The files readerflash keeps of a job: the job log and the transcripts. Every
// one is opened without following a symbolic link (POSIX: O_NOFOLLOW; Windows: a
// reparse point is refused), must be a regular file, and is kept from the runs
// (POSIX: close-on-exec; Windows: not inheritable), so that no run of the tool
// holds a record open. One file per OS: record_file_posix.cpp, record_file_win32.cpp.
#pragma once

#include <memory>
#include <string>

// A file that another job may append to at the same time: every append is made
// under an exclusive lock on the whole file (flock, LockFileEx), so that two jobs'
// appends never interleave, and is undone when it cannot be written whole.
class SharedAppendFile {
 public:
  SharedAppendFile();
  ~SharedAppendFile();
  SharedAppendFile(const SharedAppendFile&) = delete;
  SharedAppendFile& operator=(const SharedAppendFile&) = delete;

  // Opens path for appending, creating it when missing; never blocks (a FIFO is
  // refused, not waited on). False with error set when it cannot be opened, is a
  // symbolic link (a reparse point) or is not a regular file.
  bool open(const std::string& path, std::string& error);

  // Under the lock: writes prefixWhenEmpty when the file is empty, else a line end
  // ("\r\n") when its last byte is not '\n', then text, all at the file's end.
  // When any of it cannot be written, the file is cut back to its length before
  // the append and false is returned with error set: the file is as it was.
  bool append(const std::string& prefixWhenEmpty, const std::string& text, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file that this job alone writes: created new, never an existing one.
class NewRecordFile {
 public:
  NewRecordFile();
  ~NewRecordFile();
  NewRecordFile(const NewRecordFile&) = delete;
  NewRecordFile& operator=(const NewRecordFile&) = delete;

  // Creates path; false with error set when something (a file, a link) is there
  // already or it cannot be created.
  bool create(const std::string& path, std::string& error);
  // Writes all of data; false with error set when it cannot.
  bool write(const char* data, size_t size, std::string& error);
  // Closes the file; false with error set when the system reports a failed write.
  bool close(std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates a directory that did not exist, in parent: "parent<sep>base", or
// "base-2", "base-3"... when that exists already (another job started in the same
// second). Sets name to the name created. False with error set when none can be made.
bool createJobDirectory(const std::string& parent, const std::string& base, std::string& name,
                        std::string& error);

// For a job refused before any run started: removes a file it created, and its
// job directory parent<sep>name once empty. What is not there is fine; a folder
// that is not empty stays.
void removeRecordFile(const std::string& path);
void removeJobDirectory(const std::string& parent, const std::string& name);

// The line end of a text file on this system: "\n" on POSIX, "\r\n" on Windows.
extern const char* const TEXT_LINE_END;
