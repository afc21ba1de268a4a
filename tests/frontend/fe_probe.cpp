// fe_probe: speaks the installer tags as its arguments say, for the front end's tests.
//   ask:VAR  bool:VAR  set:VAR=VALUE  msg:TEXT  lock:NAME  extract:SRC=DEST  sync
//   checksync (shows whether the front end reports the earlier requests done)
//   inputdir:VAR=DEFAULT  choice:VAR  logfile:LOCATION  wait:FILE  exit:N
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "feproto.h"

int main(int argc, char** argv) {
  fe_init();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string cmd = a.substr(0, a.find(':'));
    std::string arg = a.find(':') == std::string::npos ? "" : a.substr(a.find(':') + 1);
    std::string left = arg.substr(0, arg.find('='));
    std::string right = arg.find('=') == std::string::npos ? "" : arg.substr(arg.find('=') + 1);
    char buf[256];
    if (cmd == "ask") {
      int got = fe_ask_var(arg.c_str(), buf, sizeof(buf));
      fe_message("%s%s%s\n", arg.c_str(), got ? "=" : " unanswered", buf);
    } else if (cmd == "bool") {
      int value = -1;
      int got = fe_ask_bool(arg.c_str(), &value);
      fe_message("%s %s %d\n", arg.c_str(), got ? "answered" : "unanswered", value);
    } else if (cmd == "set") {
      fe_set_var(left.c_str(), right.c_str());
    } else if (cmd == "msg") {
      fe_message("%s\n", arg.c_str());
    } else if (cmd == "lock") {
      fe_set_lock_file(arg.c_str());
      fe_get_lock_file(buf, sizeof(buf));
      fe_message("lock=%s\n", buf);
    } else if (cmd == "extract") {
      fe_extract_file(left.c_str(), right.c_str());
    } else if (cmd == "sync") {
      fe_sync();
    } else if (cmd == "checksync") {
      fe_message("sync %s\n", fe_sync() ? "ok" : "failed");
    } else if (cmd == "inputdir") {
      fe_input_dir(left.c_str(), "Installation path", right.c_str());
    } else if (cmd == "choice") {
      fe_input_choice(arg.c_str(), "Save a backup?");
    } else if (cmd == "logfile") {
      fe_set_log_file(arg.c_str());
      fe_get_log_file(buf, sizeof(buf));
      fe_message("logfile=%s\n", buf);
    } else if (cmd == "wait") {
      // Test hand-shake: waits (bounded) for a file that the test creates.
      for (int t = 0; t < 6000 && access(arg.c_str(), F_OK) != 0; t++) usleep(10000);
    } else if (cmd == "exit") {
      return atoi(arg.c_str());
    } else {
      fe_log("fe_probe: unknown step %s\n", a.c_str());
      return 99;
    }
  }
  return 0;
}
