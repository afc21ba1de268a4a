// The patcher's own hold on the installation directory, for the whole run.
//
// The front end's installation lock is held by the front end: when the front end
// dies, the lock goes with it while the patcher it started may still be rolling its
// work back. A second installation into the same directory must not start until
// that patcher has ended too, so every patcher also holds an exclusive lock on the
// directory itself, released only when it exits.
#pragma once

// Takes the hold on dir (a Windows-style path), waiting up to wait_ms for a patcher
// still running there to end. 1 when held, or when the directory does not exist
// (there is nothing in it to change); 0 when another patcher still holds it; -1
// when the directory cannot be opened or locked (the cause is logged).
int hold_directory(const char *dir, long wait_ms);
