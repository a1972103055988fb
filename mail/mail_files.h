// The mail store's own files: the message sequence number, the delivery
// log, the ".lck" locks of mailboxes and queue jobs, and clearing what a
// killed program left behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quoll::kernel { struct Process; }

namespace quoll::mail {

// The next message number, kept in Mailqdir's sequence.seq (1 to 99999999,
// then 1 again). The file is replaced in one step, never half written.
std::int32_t mail_sequence();

// Appends "<time text> <message>\n" to the delivery log; nothing when it
// cannot be opened.
void mail_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lock of name in folder: folder + "/" + name + ".lck", with every '.'
// and '\' of the name made a '/' (a.b's lock is a/b.lck beside a/b.txt).
std::string mail_lock_path(const char* folder, const char* name);
// 0 when taken, -1 when busy or not creatable.
int mail_lock(const char* folder, const char* name);
void mail_unlock(const char* folder, const char* name);
// The lock, held by the caller, goes with another process from now on: it
// is released when that one ends.
void mail_lock_hand_over(const char* folder, const char* name, kernel::Process* to);
// While the lock is held: its holder is about to append to file, now
// length bytes long. Should the holder end (or the program die) before the
// lock is released, the file is cut back to that length. The length is
// kept in the lock file too, for a start after a crash.
void mail_lock_note_append(const char* folder, const char* name, const std::string& file, long length);
// Files the holder writes under the lock, removed if it ends first.
void mail_lock_note_temporary(const char* folder, const char* name, const std::string& file);
// A queue job written under the lock (its path without extension): should
// the holder end first, a text file without its control file is removed.
void mail_lock_note_job(const char* folder, const char* name, const std::string& job);
// Locks held by processes now (tests).
int mail_locks_held();

// Start-up: removes the locks left in the mailbox tree, the queue and the
// route queue, undoing what their holders left half done (an append cut
// back, its index removed for a rebuild; a job without its control file
// removed whole).
void mail_clear_stale_locks();

// ---- Host helpers shared by the mail files -----------------------------------------

// The mailbox of a local name: Mailspool + "/" + the name with '.', '\' and
// '/' as folder separators (no ".txt").
std::string mailbox_base(const char* name);
// Folders on the way to a file, made where missing; the folder holding each
// new one is synced. False when one cannot be made.
bool make_parent_folders(const std::string& dos_file);
// Writes what stdio holds and syncs it to the disk.
bool sync_stream(std::FILE* f);
// Syncs a folder's entries (after a file in it was made or renamed).
bool sync_folder_of(const std::string& dos_file);
// A temporary file in the spool folder, gone when closed; null on failure.
std::FILE* spool_temporary();
// Existence of a DOS path.
bool path_exists(const std::string& dos_path);

} // namespace quoll::mail
