// The patcher end to end: the front end runs it on the sample patch package against
// the sample product, laid out in a fresh platform root for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "archive/cratekit.h"
#include "hive/hive.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "temp_root.h"
#include "waiting.h"
#include "test_io.h"

namespace plat = trelmon::platform;
using trelmon::testing::build_dir;
using trelmon::testing::read_whole_file;
using trelmon::testing::run_command;
using trelmon::testing::TempRoot;

namespace {

const char kService[] = "SampleProduct";

using trelmon::testing::eventually;

// From the build, not from __FILE__: a compiler cache may make that path relative.
std::string source_dir() { return TRELMON_SOURCE_DIR; }

std::string quote(const std::string& s) { return "'" + s + "'"; }

plat::ServiceState service_state() {
  plat::ServiceState s = plat::ServiceState::stopped;
  plat::service_query(kService, &s);
  return s;
}

struct Outcome {
  int code;
  std::string out;         // what the front end showed
  std::string log;         // the patcher's log (and the front end's complaints)
  std::string transcript;  // tags and answers
  std::string messages;    // the texts of the MESSAGE and VERBOSEMESSAGE tags, joined
};

// The message texts exactly as the patcher sent them, from the transcript (which
// writes line feeds as \n).
std::string message_texts(const std::string& transcript) {
  std::string out;
  size_t pos = 0;
  while (pos < transcript.size()) {
    size_t end = transcript.find('\n', pos);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(pos, end - pos);
    pos = end + 1;
    for (const char* open : {"TAG <MESSAGE '", "TAG <VERBOSEMESSAGE '"}) {
      size_t n = strlen(open);
      size_t close = line.rfind("'>");
      if (line.compare(0, n, open) != 0 || close == std::string::npos || close < n) continue;
      std::string text = line.substr(n, close - n);
      for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
        text.replace(at, 2, "\n");
      out += text;
    }
  }
  return out;
}

// A platform root with the sample product installed (as the example's script lays
// it out) and a copy of the sample package whose spec the test may change.
class PatcherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    product_ = root_.path() + "/drives/C/SampleProduct";
    package_ = root_.path() + "/package";
    auto r = run_command("cd " + quote(source_dir()) + " && examples/sample-patch/install-product.sh " +
                         quote(build_dir()) + " >/dev/null 2>&1 && cp -r examples/sample-patch/package " +
                         quote(package_));
    ASSERT_EQ(r.code, 0);
    spec_ = read_whole_file(package_ + "/patch.hive");
    ASSERT_FALSE(spec_.empty());
  }
  void TearDown() override {
    if (service_state() != plat::ServiceState::stopped) {
      plat::service_stop(kService);
      EXPECT_TRUE(eventually([] { return service_state() == plat::ServiceState::stopped; }));
    }
  }
  void start_service() {
    ASSERT_EQ(plat::service_start(kService), plat::kServiceOk);
    ASSERT_TRUE(eventually([] { return service_state() == plat::ServiceState::running; }));
  }
  // Writes a spec beside the package's: the sample spec with one text replaced.
  std::string spec(const std::string& name, const std::string& from = "", const std::string& to = "") {
    std::string text = spec_;
    if (!from.empty()) {
      size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    std::string path = package_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  Outcome run(const std::string& options, const std::string& spec_path = "patch.hive") {
    std::string transcript = root_.path() + "/transcript";
    auto r = run_command("cd " + quote(package_) + " && " + build_dir() +
                         "/bin/frontend --non-interactive --verbose --package . --transcript " +
                         quote(transcript) + " " + options + " " + build_dir() + "/bin/patcher " +
                         quote(spec_path) + " 2>" + quote(root_.path() + "/log"));
    std::string t = read_whole_file(transcript);
    return {r.code, r.out, read_whole_file(root_.path() + "/log"), t, message_texts(t)};
  }
  std::string manifest_value(const std::string& path) {
    hive* m = hive_new();
    EXPECT_EQ(hive_load(m, (product_ + "/.manifest.hive").c_str()), 0);
    const char* v = hive_get_value(m, nullptr, "%s", path.c_str());
    std::string out = v != nullptr ? v : "<none>";
    hive_free(m);
    return out;
  }
  std::vector<std::string> archive_entries(const std::string& name) {
    std::vector<std::string> names;
    int err = 0;
    crate* c = crate_open((product_ + "/.backups/" + name).c_str(), 0, 0, &err);
    if (c == nullptr) return {"<no archive " + name + ">"};
    for (size_t i = 0; i < c->count; i++) names.push_back(c->entries[i].name);
    crate_close(c, 0, &err);
    return names;
  }

  TempRoot root_;
  std::string product_, package_, spec_;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(PatcherEndToEnd, FirstInstallWithTheServiceRunningThenTheSamePatchAgain) {
  start_service();
  Outcome r = run("--set SILENT=y");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.messages, "Sample Product is running as a service. Stopping...\n")) << r.out;
  EXPECT_TRUE(has(r.messages, "Sample Product has stopped.\n"));
  EXPECT_TRUE(has(r.messages, "  core               [revision 2, was 0, now 2 and backed up 0]\n"));
  EXPECT_TRUE(has(r.messages, "Done. 2 components were installed or upgraded.\n"));
  EXPECT_TRUE(has(r.messages, "Restarting Sample Product service.\nSample Product is running.\n"));
  EXPECT_TRUE(has(r.messages, "Installation succeeded.\n"));
  EXPECT_TRUE(has(r.transcript, "TAG <SETVAR var=\"RESTARTSERVICE\" value='y'>"));
  // Files extracted, the old settings backed up, the setup script run.
  EXPECT_EQ(read_whole_file(product_ + "/config/product.cfg"),
            read_whole_file(package_ + "/config/product.cfg"));
  EXPECT_TRUE(plat::file_exists(product_ + "/doc/TOOLS.txt"));
  EXPECT_EQ(archive_entries("core-0.bak"), std::vector<std::string>{"config\\product.cfg"});
  EXPECT_EQ(read_whole_file(product_ + "/log/setupfinish.txt"), "core revision 2 set up\n");
  // The manifest, the catalog and the Add/Remove entry.
  EXPECT_EQ(manifest_value("/Patches/SP1/Uses/core"), "2");
  EXPECT_EQ(manifest_value("/Product/BackupDir"), "C:\\SampleProduct\\.backups");
  EXPECT_EQ(read_whole_file(root_.path() + "/system32/rovupatches.hive"),
            "Sample Product=C:\\SampleProduct\\.manifest.hive\n");
  auto reg = run_command(build_dir() +
                         "/bin/regtool query 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                         "Sample Product 7.1.0: SP1' UninstallString");
  EXPECT_EQ(reg.out, "C:\\SampleProduct\\bin\\mendrel -m \"C:\\SampleProduct\\.manifest.hive\" -r \"SP1\"\n");
  EXPECT_EQ(service_state(), plat::ServiceState::running);

  Outcome again = run("--set SILENT=y");
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(has(again.messages, "SP1 is already installed. Nothing needs to be done.\n"));
  EXPECT_TRUE(has(again.messages, "Installation failed.\n"));
  EXPECT_FALSE(has(again.messages, "Stopping..."));
  EXPECT_EQ(service_state(), plat::ServiceState::running);
}

TEST_F(PatcherEndToEnd, UpToDateComponentsDowngradesAndBackupOff) {
  ASSERT_EQ(run("--set SILENT=y").code, 0);
  // SP2 carries core at the installed revision and tools one higher.
  std::string sp2 = spec("sp2.hive", "..tools\n...Revision=1", "..tools\n...Revision=2");
  Outcome up = run("--set SILENT=y --set PATCHNAME=SP2", sp2);
  EXPECT_EQ(up.code, 0) << up.out;
  EXPECT_TRUE(has(up.messages, "  core               [revision 2, was 2, now 2]\n"));
  EXPECT_TRUE(has(up.messages, "  tools              [revision 2, was 1, now 2 and backed up 1]\n"));
  EXPECT_TRUE(has(up.messages, "Done. 2 components were installed or upgraded.\n"));
  EXPECT_FALSE(has(up.transcript, "src='config/product.cfg'"));
  EXPECT_EQ(archive_entries("tools-1.bak"), std::vector<std::string>{"doc\\TOOLS.txt"});

  // SP0 brings core revision 1: backed up from the temporary directory, the
  // installed files stay.
  std::string cfg = read_whole_file(product_ + "/config/product.cfg");
  std::string sp0 = spec("sp0.hive", "..core\n...Revision=2", "..core\n...Revision=1");
  Outcome down = run("--set SILENT=y --set PATCHNAME=SP0", sp0);
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_TRUE(has(down.messages, "  core               [revision 1, was 2, now 2 and backed up 1]\n"));
  EXPECT_TRUE(has(down.transcript, "dest='C:\\SampleProduct\\.backups\\tmp\\config\\product.cfg'"));
  EXPECT_EQ(read_whole_file(product_ + "/config/product.cfg"), cfg);
  EXPECT_FALSE(plat::file_exists(product_ + "/.backups/tmp"));
  EXPECT_EQ(archive_entries("core-1.bak"),
            (std::vector<std::string>{"config\\product.cfg", "doc\\CHANGES.txt"}));

  // SP3 without backups.
  ASSERT_TRUE(plat::remove_tree(product_ + "/.backups"));
  std::string sp3 = spec("sp3.hive", "..tools\n...Revision=1", "..tools\n...Revision=3");
  Outcome off = run("--set SILENT=y --set PATCHNAME=SP3 --set BACKUP=n", sp3);
  EXPECT_EQ(off.code, 0) << off.out;
  EXPECT_TRUE(has(off.messages, "  tools              [revision 3, was 2, now 3]\n"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.backups"));
}

// A manifest that is not whole, or missing beside the backups of earlier
// installations, is never saved over: the run stops before it touches anything, says
// what is wrong, and the original files' only copy in core-0.bak stays as it was.
// So does a manifest that no longer records core while core-0.bak exists.
TEST_F(PatcherEndToEnd, ADamagedOrMissingManifestStopsTheRunAndNothingIsTouched) {
  ASSERT_EQ(run("--set SILENT=y").code, 0);
  const std::string path = product_ + "/.manifest.hive";
  const std::string saved = read_whole_file(path);
  const std::string backup = read_whole_file(product_ + "/.backups/core-0.bak");
  const std::string cfg = read_whole_file(product_ + "/config/product.cfg");
  ASSERT_FALSE(backup.empty());
  std::string nested = saved;
  size_t components = nested.find("Components\n");
  ASSERT_NE(components, std::string::npos);
  nested.insert(components + 11, "...TooDeep=1\n");
  int nested_line = 2 + static_cast<int>(std::count(saved.begin(), saved.begin() + components, '\n'));
  std::string noise(300, '\0');
  std::mt19937 random(32);
  for (char& c : noise) c = static_cast<char>(random());
  size_t last_line = saved.rfind('\n', saved.size() - 2) + 1;
  size_t patches = saved.find("Patches\n");
  ASSERT_NE(patches, std::string::npos);
  // Without its records of core and tools the manifest is whole, but SP1 would write
  // core-0.bak again.
  std::string unrecorded;
  {
    hive* m = hive_new();
    ASSERT_EQ(hive_load(m, path.c_str()), 0);
    hive_remove(m, nullptr, "/Patches");
    hive_remove(m, nullptr, "/Components");
    ASSERT_EQ(hive_save(m, path.c_str()), 0);
    hive_free(m);
    unrecorded = read_whole_file(path);
  }
  struct Case {
    const char* what;
    bool present;          // false: the manifest is deleted
    std::string text;      // the manifest's text
    std::string message;   // what the run says
  } cases[] = {
      {"over-nested line", true, nested,
       "is damaged: line " + std::to_string(nested_line) + " is nested too deep."},
      {"cut mid-line", true, saved.substr(0, saved.size() - 5), "is cut short"},
      {"cut at a line end", true, saved.substr(0, last_line), "has no AddRemoveKey"},
      {"cut before the patches", true, saved.substr(0, patches), "no patch in /Patches uses it"},
      {"emptied", true, "", "is damaged: the file is empty."},
      {"300 random bytes", true, noise, "is damaged: "},
      {"deleted", false, "", "is missing, but the backup directory C:\\SampleProduct\\.backups "
                             "holds backup archives of earlier installations ("},
      {"records removed", true, unrecorded,
       "The backup archive C:\\SampleProduct\\.backups\\core-0.bak exists already"},
  };
  std::ofstream(package_ + "/doc/TOOLS.txt") << "tools revision 2\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    plat::delete_file(path);
    if (k.present) std::ofstream(path, std::ios::binary) << k.text;
    Outcome r = run("--set SILENT=y --set PATCHNAME=SP1");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.messages, k.message)) << r.messages;
    EXPECT_TRUE(has(r.messages, "Nothing was installed or changed.")) << r.messages;
    EXPECT_TRUE(has(r.messages, "Installation failed.\n"));
    // The Part's "assuming no patches installed" would be a lie here.
    EXPECT_FALSE(has(r.log, "Failed to load manifest")) << r.log;
    EXPECT_EQ(plat::file_exists(path), k.present);
    if (k.present) {
      EXPECT_EQ(read_whole_file(path), k.text);
    }
    EXPECT_EQ(read_whole_file(product_ + "/.backups/core-0.bak"), backup);
    EXPECT_EQ(read_whole_file(product_ + "/config/product.cfg"), cfg);
    EXPECT_NE(read_whole_file(product_ + "/doc/TOOLS.txt"), "tools revision 2\n");
  }
  // Only where nothing was installed does the run go on as if nothing were.
  ASSERT_TRUE(plat::remove_tree(product_ + "/.backups"));
  plat::delete_file(path);
  Outcome fresh = run("--set SILENT=y");
  EXPECT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_TRUE(has(fresh.log, "Failed to load manifest `C:\\SampleProduct\\.manifest.hive'; "
                             "assuming no patches installed.\n"));
}

// A file the package does not hold fails the run: nothing is recorded and every file
// the run changed is back as it was.
TEST_F(PatcherEndToEnd, AMissingPayloadFileFailsTheRunAndRestoresWhatItChanged) {
  std::string cfg = read_whole_file(product_ + "/config/product.cfg");
  std::string missing = spec("missing.hive", "......doc/CHANGES.txt=doc\\CHANGES.txt\n",
                             "......doc/CHANGES.txt=doc\\CHANGES.txt\n......data/rand.bin=data\\rand.bin\n");
  Outcome r = run("--set SILENT=y", missing);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.log, "frontend: cannot extract data/rand.bin")) << r.log;
  EXPECT_TRUE(has(r.messages, "The files of core could not all be extracted.\n")) << r.messages;
  EXPECT_TRUE(has(r.messages, "Fatal error - Installation aborted\n"));
  EXPECT_TRUE(has(r.messages, "The files the installation changed were restored.\n"));
  EXPECT_TRUE(has(r.messages, "Installation failed.\n"));
  EXPECT_FALSE(has(r.messages, "Installation succeeded."));
  EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive"));
  EXPECT_EQ(read_whole_file(product_ + "/config/product.cfg"), cfg);
  EXPECT_FALSE(plat::file_exists(product_ + "/doc/CHANGES.txt"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.backups/core-0.bak"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive-journal"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive-rollback"));
  // The package made whole, the same patch installs.
  ASSERT_TRUE(plat::make_directories(package_ + "/data"));
  std::ofstream(package_ + "/data/rand.bin") << "random";
  Outcome again = run("--set SILENT=y", missing);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(has(read_whole_file(product_ + "/.manifest.hive"), ".data/rand.bin=data\\rand.bin\n"));
}

// cratetool extract over good copies: a damaged entry is named and its file stays
// whole; the other entries are restored.
TEST(Cratetool, ExtractNamesADamagedEntryAndLeavesItsFileAsItWas) {
  TempRoot root;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(root.path() + "/big") << big;
  std::ofstream(root.path() + "/small") << "small file\n";
  std::string archive = root.path() + "/a.bak";
  int err = 0;
  crate* c = crate_create(archive.c_str(), &err);
  ASSERT_NE(c, nullptr);
  int64_t stored = crate_add(c, (root.path() + "/big").c_str(), "big.bin", 0, 1, &err);
  ASSERT_GT(stored, 0);
  ASSERT_GT(crate_add(c, (root.path() + "/small").c_str(), "doc\\small.txt", 0, 1, &err), 0);
  ASSERT_TRUE(crate_close(c, 1, &err));
  std::string bytes = read_whole_file(archive);
  bytes[static_cast<size_t>(stored / 2)] ^= 0x01;
  std::ofstream(archive, std::ios::binary) << bytes;
  std::string out = root.path() + "/out";
  ASSERT_TRUE(plat::make_directories(out));
  std::ofstream(out + "/big.bin") << big;

  auto r = run_command(build_dir() + "/bin/cratetool extract " + quote(archive) + " " + quote(out) +
                       " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "cannot restore entry big.bin: entry data damaged")) << r.out;
  EXPECT_FALSE(has(r.out, "archive directory invalid")) << r.out;
  EXPECT_EQ(read_whole_file(out + "/big.bin"), big);
  EXPECT_EQ(read_whole_file(out + "/doc/small.txt"), "small file\n");

  // A flipped bit in a name: the entry is named as damaged and nothing is restored
  // under the wrong name.
  bytes = read_whole_file(archive);
  size_t name = bytes.find("doc\\small.txt");
  ASSERT_NE(name, std::string::npos);
  bytes[name] ^= 0x02;  // "foc\\small.txt"
  std::ofstream(archive, std::ios::binary) << bytes;
  ASSERT_TRUE(plat::remove_tree(out));
  ASSERT_TRUE(plat::make_directories(out));
  r = run_command(build_dir() + "/bin/cratetool extract " + quote(archive) + " " + quote(out) + " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "entry 2 (foc\\small.txt) is damaged: entry record damaged")) << r.out;
  EXPECT_FALSE(plat::file_exists(out + "/foc"));
  r = run_command(build_dir() + "/bin/cratetool list " + quote(archive) + " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "entry 2 (foc\\small.txt) is damaged")) << r.out;
}

TEST_F(PatcherEndToEnd, EarlyEndsAndTheirExitCodes) {
  struct Case {
    const char* what;
    std::string options;
    std::string spec_path;
    int code;
    const char* expect;
    bool remove_registry;  // registry detection finds nothing
    bool in_log;           // expect is a log line
  } cases[] = {
      {"missing prerequisite", "--set SILENT=y", spec("pre.hive", "....core=2", "....core=2\n....base=3"),
       1, "Missing prerequisite component: base rev 3\n", false, false},
      {"component listing", "--set LISTCOMPONENTS=y", "patch.hive", 0,
       "Component: tools\nRevision: 1\nRequires: core=2\nFiles:\n  doc/TOOLS.txt - doc\\TOOLS.txt\n", false, false},
      {"silent without a directory", "--set SILENT=y", "patch.hive", 1,
       "Silent mode installation failed because one or more required parameters were not set or "
       "detected: INSTALLDIR\n",
       true, true},
      {"relative directory without CWD", "--set SILENT=y --set INSTALLDIR=SampleProduct", "patch.hive", 1,
       "required parameters were not set or detected: INSTALLDIR\n", true, true},
      {"relative directory with CWD", "--set SILENT=y --set INSTALLDIR=SampleProduct --set CWD=C:/",
       "patch.hive", 0, "Installation succeeded.\n", true, false},
      {"nesting error", "--set SILENT=y", spec("bad.hive", "Product\n", "Product\n...Oops=1\n"), 2,
       "bad.hive (line 28)\n", false, true},
      {"wrong product version", "--set SILENT=y", spec("ver.hive", "VersionMatch=7.1*", "VersionMatch=8.*"),
       2, "Failed to detect Sample Product 7.1.0 in directory: C:\\SampleProduct\n", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.remove_registry) {
      ASSERT_EQ(run_command(build_dir() + "/bin/regtool delete 'SOFTWARE\\Trelmon\\SampleProduct' InstallDir").code, 0);
    }
    Outcome r = run(k.options, k.spec_path);
    EXPECT_EQ(r.code, k.code) << r.out;
    EXPECT_TRUE(has(k.in_log ? r.log : r.messages, k.expect)) << r.out << r.log;
    if (k.code != 0 || std::string(k.what) == "component listing") {
      EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive"));
    }
    if (std::string(k.what) == "component listing") {
      EXPECT_FALSE(has(r.transcript, "GETVAR INSTALLDIR"));
    }
    plat::delete_file(product_ + "/.manifest.hive");
    if (k.remove_registry) {
      ASSERT_EQ(run_command(build_dir() + "/bin/regtool set 'SOFTWARE\\Trelmon\\SampleProduct' InstallDir "
                            "--string 'C:\\SampleProduct'").code, 0);
    }
  }
}

// A spec that would write outside the product directory, or that the installer would
// read wrongly (a misspelt or bit-flipped key), is refused before anything is asked
// or touched, naming its line.
TEST_F(PatcherEndToEnd, SpecsThatEscapeOrAreMisreadAreRefusedNamingTheirLine) {
  struct Case {
    const char* what;
    const char* from;  // text of the sample spec replaced
    const char* to;
    const char* line;  // the text of the line the refusal names
    const char* complaint;
  } cases[] = {
      {"parent directories", "=config\\product.cfg", "=..\\..\\..\\escape.txt",
       "......config/product.cfg=..\\..\\..\\escape.txt", "leaves the installation directory"},
      {"another drive", "=config\\product.cfg", "=C:\\escape.txt",
       "......config/product.cfg=C:\\escape.txt", "leaves the installation directory"},
      {"rooted", "=doc\\CHANGES.txt", "=\\escape.txt", "......doc/CHANGES.txt=\\escape.txt",
       "leaves the installation directory"},
      {"parents inside the name", "=doc\\CHANGES.txt", "=doc\\..\\..\\..\\..\\escape.txt",
       "......doc/CHANGES.txt=doc\\..\\..\\..\\..\\escape.txt", "leaves the installation directory"},
      {"backup directory", ".BackupDir=.backups", ".BackupDir=..\\..\\..\\escape",
       ".BackupDir=..\\..\\..\\escape", "leaves the installation directory"},
      {"component name", "..tools\n", "..x\\..\\..\\..\\escape\n", "..x\\..\\..\\..\\escape",
       "is not a plain name"},
      {"misspelt Components", ".Components", ".Componants", ".Componants",
       "Componants is not an entry a patch may hold"},
      {"flipped bit in Win32", "....Win32\n.....x86\n......config", "....Wan32\n.....x86\n......config",
       "...Files", "Files has no entries under Win32/x86"},
      {"flipped bit in Revision", "...Revision=2", "...Revisiom=2", "...Revisiom=2",
       "Revisiom is not an entry a component may hold"},
      {"revision not a number", "...Revision=2", "...Revision=r", "...Revision=r",
       "the revision is not a number"},
  };
  std::string cfg = read_whole_file(product_ + "/config/product.cfg");
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string path = spec("bad" + std::to_string(n++) + ".hive", k.from, k.to);
    std::string text = read_whole_file(path);
    size_t at = text.find(std::string(k.line) + "\n");
    ASSERT_NE(at, std::string::npos);
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
    Outcome r = run("--set SILENT=y --set FORCE=y", path);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(has(r.messages, "cannot be installed: line " + std::to_string(line) + " (")) << r.messages;
    EXPECT_TRUE(has(r.messages, k.complaint)) << r.messages;
    EXPECT_FALSE(has(r.transcript, "GETVAR INSTALLDIR"));
    EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive"));
    EXPECT_EQ(read_whole_file(product_ + "/config/product.cfg"), cfg);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  }
  // A spec naming no component at all.
  std::string none = spec("none.hive", "..core\n", "..core\n");
  std::ofstream(none) << "Patch\n.Name=SP9\n.Components\n" + spec_.substr(spec_.find("Product\n"));
  Outcome r = run("--set SILENT=y", none);
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(has(r.messages, "none.hive cannot be installed: the patch names no component")) << r.messages;
}

// Temporaries that saves of the manifest or of its journal left when their process
// was killed go at the next run, even one that ends early; a live writer's stay.
TEST_F(PatcherEndToEnd, TheNextRunRemovesTemporariesOfKilledSaves) {
  ASSERT_EQ(run("--set SILENT=y").code, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(getpid());
  const std::vector<std::string> stale = {"..manifest.hive.tmp." + dead + ".1",
                                          "..manifest.hive-journal.tmp." + dead + ".3"};
  const std::string alive = "..manifest.hive.tmp." + live + ".2";
  for (const std::string& name : stale) std::ofstream(product_ + "/" + name) << "partial";
  std::ofstream(product_ + "/" + alive) << "being written";
  Outcome again = run("--set SILENT=y");  // SP1 is installed: the run ends early
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(has(again.messages, "SP1 is already installed.")) << again.messages;
  for (const std::string& name : stale) EXPECT_FALSE(plat::file_exists(product_ + "/" + name)) << name;
  EXPECT_TRUE(plat::file_exists(product_ + "/" + alive));
}

TEST_F(PatcherEndToEnd, SuggestedDirectoryIsOfferedAsThePromptsDefault) {
  Outcome r = run("--set 'INSTALLDIR=?C:/SampleProduct'");
  EXPECT_EQ(r.code, 0) << r.out;
  size_t set = r.transcript.find("TAG <SETVAR var=\"INSTALLDIR\" value='C:/SampleProduct'>");
  ASSERT_NE(set, std::string::npos) << r.transcript;
  size_t again = r.transcript.find("TAG <GETVAR INSTALLDIR>", set);
  ASSERT_NE(again, std::string::npos);
  std::string asked = "TAG <GETVAR INSTALLDIR>\\n\nANSWER C:/SampleProduct\n";
  EXPECT_EQ(r.transcript.compare(again, asked.size(), asked), 0) << r.transcript.substr(again, 60);
  // A suggestion is not an answer: the user is asked, with it as the default.
  EXPECT_TRUE(has(r.transcript, "TAG <INPUTDIR var=INSTALLDIR label='Installation path' "
                                "default='C:\\SampleProduct'>"))
      << r.transcript;
  EXPECT_TRUE(has(r.transcript, "TAG <INPUTCHOICE var=BACKUP"));

}

TEST_F(PatcherEndToEnd, SilentModeFailsWithADirectoryThatIsOnlySuggested) {
  Outcome silent = run("--set SILENT=y --set 'INSTALLDIR=?C:/SampleProduct'");
  EXPECT_EQ(silent.code, 1);
  EXPECT_TRUE(has(silent.log, "Silent mode installation failed because one or more required "
                              "parameters were not set or detected: INSTALLDIR\n"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive"));
}

// What detect suggests reaches the prompt through the front end; the directory typed
// there is used exactly as typed.
TEST_F(PatcherEndToEnd, DetectedDirectoryIsTheDefaultAndTheTypedOneIsKeptAsTyped) {
  ASSERT_EQ(run_command(build_dir() + "/bin/setupfinish 'C:\\SampleProduct'").code, 0);
  std::string transcript = root_.path() + "/transcript";
  auto r = run_command("cd " + quote(package_) + " && printf 'C:/SampleProduct\\ny\\n' | " +
                       build_dir() + "/bin/frontend --interactive --package . --transcript " +
                       quote(transcript) + " " + build_dir() + "/bin/detect --then " + build_dir() +
                       "/bin/patcher patch.hive 2>/dev/null");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Installation path [C:\\SampleProduct]: ")) << r.out;
  std::string t = read_whole_file(transcript);
  // After the prompt no SETVAR rewrites the typed separators.
  size_t prompt = t.find("TAG <INPUTDIR var=INSTALLDIR");
  ASSERT_NE(prompt, std::string::npos) << t;
  EXPECT_EQ(t.find("<SETVAR var=\"INSTALLDIR\"", prompt), std::string::npos) << t;
  EXPECT_EQ(manifest_value("/Product/InstallDir"), "C:/SampleProduct");
  auto reg = run_command(build_dir() +
                         "/bin/regtool query 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                         "Sample Product 7.1.0: SP1' UninstallString");
  EXPECT_EQ(reg.out, "C:/SampleProduct\\bin\\mendrel -m \"C:/SampleProduct\\.manifest.hive\" -r \"SP1\"\n");
}

// A relative directory typed at the prompt would install wherever the patcher runs.
TEST_F(PatcherEndToEnd, ARelativeTypedDirectoryFailsTheRun) {
  auto r = run_command("cd " + quote(package_) + " && printf 'SampleProduct\\ny\\n' | " + build_dir() +
                       "/bin/frontend --interactive --package . --set 'INSTALLDIR=?C:/SampleProduct' " +
                       build_dir() + "/bin/patcher patch.hive 2>/dev/null");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "The installation directory SampleProduct is not a full path.")) << r.out;
  EXPECT_FALSE(plat::file_exists(package_ + "/.manifest.hive"));
  EXPECT_FALSE(plat::file_exists(product_ + "/.manifest.hive"));
}

TEST_F(PatcherEndToEnd, AnotherInstallationHoldsTheLock) {
  ASSERT_TRUE(plat::make_directories(root_.path() + "/locks"));
  int fd = open((root_.path() + "/locks/ROVUINSTALL_C__SampleProduct.lock").c_str(),
                O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Outcome r = run("--set SILENT=y");
  close(fd);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.messages, "Unable to install Sample Product to directory: C:\\SampleProduct\nAnother "
                         "installation is in progress."));
  EXPECT_FALSE(plat::file_exists(product_ + "/doc/CHANGES.txt"));
}

// Killing the patcher while it saves a large manifest never leaves a manifest that
// does not load whole.
TEST_F(PatcherEndToEnd, KilledDuringTheManifestSaveLeavesALoadableManifest) {
  ASSERT_EQ(run("--set SILENT=y").code, 0);
  // A manifest big enough for the save to take a while.
  {
    std::ofstream m(product_ + "/.manifest.hive", std::ios::app);
    m << "Filler\n";
    for (int i = 0; i < 200000; i++) m << ".entry" << i << "=some text to make the line longer\n";
  }
  int killed = 0;
  for (int round = 0; round < 6; round++) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t fe = fork();
    ASSERT_GE(fe, 0);
    if (fe == 0) {
      dup2(err[1], 2);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      close(err[0]);
      close(err[1]);
      if (chdir(package_.c_str()) != 0) _exit(127);
      std::string patch = "PATCHNAME=K" + std::to_string(round);
      std::string frontend = build_dir() + "/bin/frontend";
      std::string patcher = build_dir() + "/bin/patcher";
      execl(frontend.c_str(), frontend.c_str(), "--non-interactive", "--package", ".", "--set", "SILENT=y",
            "--set", patch.c_str(), patcher.c_str(), "patch.hive", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    FILE* log = fdopen(err[0], "r");
    char line[4096];
    bool saving = false;
    while (!saving && fgets(line, sizeof line, log) != nullptr)
      saving = strncmp(line, "Saving manifest", 15) == 0;
    ASSERT_TRUE(saving);
    // The patcher is the front end's only child.
    std::string children = read_whole_file("/proc/" + std::to_string(fe) + "/task/" +
                                           std::to_string(fe) + "/children");
    int patcher = atoi(children.c_str());
    ASSERT_GT(patcher, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));  // spreads the kill over the save
    kill(patcher, SIGKILL);
    while (fgets(line, sizeof line, log) != nullptr) {
    }
    fclose(log);
    int status = 0;
    waitpid(fe, &status, 0);
    // The front end reports the patcher's end by signal as 128 + the signal.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) killed++;
    hive* m = hive_new();
    EXPECT_EQ(hive_load(m, (product_ + "/.manifest.hive").c_str()), 0) << "round " << round;
    hive_entry* filler = hive_find_branch(m, nullptr, "/Filler");
    EXPECT_EQ(filler != nullptr ? hive_child_count(filler) : 0u, 200000u) << "round " << round;
    EXPECT_NE(hive_find_branch(m, nullptr, "/Patches/SP1"), nullptr) << "round " << round;
    hive_free(m);
  }
  // Most kills must land before the patcher is done, or the test shows nothing.
  EXPECT_GE(killed, 3);
}

}  // namespace
