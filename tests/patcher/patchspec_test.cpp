// Patch spec and manifest: installed revisions, the dependency check, registration,
// version changes, the component listing and the global catalog.
#include "patchspec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fe_capture.h"
#include "platform/host.h"
#include "temp_root.h"

namespace {

using trelmon::testing::TempRoot;

// Owns one hive made by hive_new and freed when the test's scope ends.
struct Hive {
  hive* h = hive_new();
  ~Hive() { hive_free(h); }
};

// A CurrentRevision of 0 falls back to the highest revision branch, compared as numbers: 10 beats
// 2, though "2" sorts after "10" as text. The value named 99 is skipped because it is not a
// branch. A nonzero CurrentRevision wins over the branches, and an absent component or an empty
// Revisions branch gives 0.
TEST(PatchSpec, InstalledRevision) {
  Hive m;
  hive_set_number(m.h, nullptr, 0, "/Components/core/CurrentRevision");
  hive_make_branch(m.h, nullptr, "/Components/core/Revisions/2");
  hive_make_branch(m.h, nullptr, "/Components/core/Revisions/10");
  hive_set_value(m.h, nullptr, "", "/Components/core/Revisions/99");  // a value, not a revision
  EXPECT_EQ(patchspec_installed_revision(m.h, "core"), 10);
  hive_set_number(m.h, nullptr, 4, "/Components/core/CurrentRevision");
  EXPECT_EQ(patchspec_installed_revision(m.h, "core"), 4);
  EXPECT_EQ(patchspec_installed_revision(m.h, "absent"), 0);
  hive_make_branch(m.h, nullptr, "/Components/bare/Revisions");
  EXPECT_EQ(patchspec_installed_revision(m.h, "bare"), 0);
}

// Spec: core 5 needs base 2 (carried at 3) and lib 4 (installed at 2); ui 1 is up to
// date; tool 2 needs nothing. Enumerated as core, then tool, ui, base (newest first).
void make_spec(hive* s) {
  // Revisions are numbers, while requirements are text values holding the minimum revision.
  hive_set_number(s, nullptr, 5, "/Patch/Components/core/Revision");
  hive_set_value(s, nullptr, "2", "/Patch/Components/core/Requires/base");
  hive_set_value(s, nullptr, "4", "/Patch/Components/core/Requires/lib");
  hive_set_number(s, nullptr, 3, "/Patch/Components/base/Revision");
  hive_set_number(s, nullptr, 1, "/Patch/Components/ui/Revision");
  hive_set_number(s, nullptr, 2, "/Patch/Components/tool/Revision");
}

// Against lib 2, ui 1 and core 3 the check returns 0, because lib needs 4. base needs 2 and passes
// though not installed, because the patch carries it at 3. Each component logs its installed state
// and then every requirement; ui, already up to date, logs none.
TEST(PatchSpec, DependencyCheckLogsEveryRequirement) {
  Hive s, m;
  make_spec(s.h);
  hive_set_number(m.h, nullptr, 2, "/Components/lib/CurrentRevision");
  hive_set_number(m.h, nullptr, 1, "/Components/ui/CurrentRevision");
  hive_set_number(m.h, nullptr, 3, "/Components/core/CurrentRevision");
  FeCapture fe;
  EXPECT_EQ(patchspec_check_dependencies(s.h, m.h), 0);
  EXPECT_EQ(fe.out(),
            "<MESSAGE 'Checking dependencies...\n'>\n"
            "<MESSAGE 'An older revision 2 is installed but is not sufficient.\n'>\n"
            "<MESSAGE 'Missing prerequisite component: lib rev 4\n'>\n");
  EXPECT_EQ(fe.log(),
            "\tComponent: core revision 5\n"
            "\t\tOut of date: revision 3 is installed and will be upgraded.\n"
            "\t\tRequires: base revision 2 - OK (revision 3 included in this patch)\n"
            "\t\tRequires: lib revision 4 - FAILED (only have revision 2)\n"
            "\tComponent: tool revision 2\n"
            "\t\tNo revisions of this component are installed yet\n"
            "\t\tRequires: nothing\n"
            "\tComponent: ui revision 1\n"
            "\t\tUp to date - already have revision 1 installed\n"
            "\tComponent: base revision 3\n"
            "\t\tNo revisions of this component are installed yet\n"
            "\t\tRequires: nothing\n");

  // With lib at 4 everything passes; a requirement carried below its minimum warns.
  hive_set_number(m.h, nullptr, 4, "/Components/lib/CurrentRevision");
  // Raising base's requirement to 5, with 6 installed, passes on the installed revision. The
  // patch's own base 3 is below 5 and draws a warning, and the full pre-install check returns 1.
  hive_set_value(s.h, nullptr, "5", "/Patch/Components/core/Requires/base");
  hive_set_number(m.h, nullptr, 6, "/Components/base/CurrentRevision");
  FeCapture again;
  EXPECT_EQ(patchspec_preinstall_check(s.h, m.h, "p1"), 1);
  EXPECT_NE(again.log().find("\t\tRequires: base revision 5 - OK (have revision 6)\n"
                             "\t\tWarning: revision 3 is included in this patch (a mistake?).\n"),
            std::string::npos);
  EXPECT_NE(again.out().find("<MESSAGE 'All required components are present.\n\n'>\n"),
            std::string::npos);
  // A requirement on a component that is neither installed nor in the patch fails the check again.
  hive_set_value(s.h, nullptr, "9", "/Patch/Components/core/Requires/gone");
  FeCapture missing;
  EXPECT_EQ(patchspec_check_dependencies(s.h, m.h), 0);
  EXPECT_NE(missing.log().find("\t\tRequires: gone revision 9 - FAILED (not installed)\n"),
            std::string::npos);
}

TEST(PatchSpec, AlreadyInstalledPatchStops) {
  Hive s, m;
  make_spec(s.h);
  // The name "fix/1" is passed through "%s" as one branch name under /Patches. The check then
  // returns 0 after a single log line, without checking dependencies.
  hive_make_branch_whole(m.h, hive_make_branch(m.h, nullptr, "/Patches"), "%s", "fix/1");
  FeCapture fe;
  EXPECT_EQ(patchspec_preinstall_check(s.h, m.h, "fix/1"), 0);
  EXPECT_EQ(fe.log(), "Performing pre-installation checks for fix/1\n");
  EXPECT_EQ(fe.out(), "<MESSAGE 'fix/1 is already installed. Nothing needs to be done.\n'>\n");
}

// Registering core 5 for both p1 and p2 sets CurrentRevision to 5 and counts two references to
// that revision. /Patches/p1/Uses ends with core at 5 and lib at 4. base, carried by the patch at
// 3, is only noted, while lib is referenced at its installed revision. Each returned count here
// matches the unbundled components referenced: lib for p1 and p4, lib and opt for p5.
TEST(PatchSpec, RegistrationCountsReferences) {
  Hive s, m;
  make_spec(s.h);
  hive_set_number(m.h, nullptr, 4, "/Components/lib/CurrentRevision");
  hive_set_number(m.h, nullptr, 3, "/Components/base/CurrentRevision");
  FeCapture fe;
  EXPECT_EQ(patchspec_register_revision("core", 5, m.h, "p1"), 1);
  EXPECT_EQ(patchspec_register_revision("core", 5, m.h, "p2"), 1);
  EXPECT_EQ(patchspec_register_dependencies(s.h, m.h, "p1"), 1);
  EXPECT_EQ(hive_get_number(m.h, nullptr, -1, "/Components/core/CurrentRevision"), 5);
  EXPECT_EQ(hive_get_number(m.h, nullptr, -1, "/Components/core/Revisions/5/RefCount"), 2);
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Patches/p1/Uses/core"), "5");
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Patches/p1/Uses/lib"), "4");
  EXPECT_EQ(hive_get_number(m.h, nullptr, -1, "/Components/lib/Revisions/4/RefCount"), 1);
  EXPECT_EQ(fe.log(),
            "Registering core-5 for p1\nRegistering core-5 for p2\n"
            "Registering dependencies...\n"
            "\tComponent core requires base revision 2; using 3:\n\t\t"
            "base was already registered when rev 3 was installed.\n"
            "\tComponent core requires lib revision 4; using 4:\n\t\t"
            "Registering lib-4 for p1\n"
            "Finished registering dependencies (referenced 1 unbundled components)\n");
  // A requirement that is not a number counts as 0, but a component that is not
  // installed at all is never registered.
  hive_set_value(s.h, nullptr, "any", "/Patch/Components/core/Requires/ghost");
  FeCapture ghost;
  EXPECT_EQ(patchspec_register_dependencies(s.h, m.h, "p4"), 1);
  // ghost is not installed, so no /Components/ghost branch appears and the count stays 1.
  EXPECT_EQ(hive_find_branch(m.h, nullptr, "/Components/ghost"), nullptr);
  // A requirement of revision 0 is met by any state, so it is registered as revision 0.
  hive_set_value(s.h, nullptr, "0", "/Patch/Components/core/Requires/opt");
  // opt, required at revision 0, is registered at revision 0 with one reference, which raises the
  // count to 2.
  EXPECT_EQ(patchspec_register_dependencies(s.h, m.h, "p5"), 2);
  EXPECT_NE(ghost.log().find("\tComponent core requires opt revision 0; using 0:\n\t\t"
                             "Registering opt-0 for p5\n"),
            std::string::npos);
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Patches/p5/Uses/opt"), "0");
  EXPECT_EQ(hive_get_number(m.h, nullptr, -1, "/Components/opt/Revisions/0/RefCount"), 1);

  // A lower revision does not move CurrentRevision back.
  patchspec_register_revision("core", 2, m.h, "p3");
  EXPECT_EQ(hive_get_number(m.h, nullptr, -1, "/Components/core/CurrentRevision"), 5);
}

// The spec's Win32/x86 list is merged into the manifest's /Components/core/Uninstall. A spec key
// replaces the same key (a becomes "x"), and a key only in the manifest (c) stays. A list the spec
// lacks, such as PreUninstall, creates no branch.
TEST(PatchSpec, UninstallScriptsAreCopiedAndMerged) {
  Hive s, m;
  hive_set_value(s.h, nullptr, "x", "/Patch/Components/core/Uninstall/Win32/x86/a");
  hive_set_value(s.h, nullptr, "y", "/Patch/Components/core/Uninstall/Win32/x86/b");
  hive_set_value(m.h, nullptr, "old", "/Components/core/Uninstall/a");
  hive_set_value(m.h, nullptr, "z", "/Components/core/Uninstall/c");
  patchspec_copy_uninstall_scripts(s.h, m.h, "core", "Uninstall");
  patchspec_copy_uninstall_scripts(s.h, m.h, "core", "PreUninstall");
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Components/core/Uninstall/a"), "x");
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Components/core/Uninstall/b"), "y");
  EXPECT_STREQ(hive_get_value(m.h, nullptr, "/Components/core/Uninstall/c"), "z");
  EXPECT_EQ(hive_find_branch(m.h, nullptr, "/Components/core/PreUninstall"), nullptr);
}

// In these cases changed is 1 only when the spec names a version that differs from the recorded
// one, or when none is recorded and AllowNoVersion is absent. An empty recorded version never
// counts as a change. An empty spec version is filled from the manifest, as the "7.0" case shows.
TEST(PatchSpec, VersionChange) {
  struct Case {
    const char* manifest;  // nullptr: absent
    const char* spec;
    bool allow_no_version;
    int changed;
    const char* version_after;
  } cases[] = {
      {nullptr, "7.1", false, 1, "7.1"}, {nullptr, "7.1", true, 0, "7.1"},
      {nullptr, "", false, 0, ""},       {"7.0", "", false, 0, "7.0"},
      {"", "7.1", false, 0, "7.1"},      {"7.0", "7.1", false, 1, "7.1"},
      {"7.1", "7.1", false, 0, "7.1"},
  };
  for (const Case& c : cases) {
    Hive s, m;
    if (c.allow_no_version) hive_make_branch(s.h, nullptr, "/Product/AllowNoVersion");
    if (c.manifest != nullptr) hive_set_value(m.h, nullptr, c.manifest, "/Product/Version");
    hive_make_branch(m.h, nullptr, "/Patches/p0");
    hive_make_branch(m.h, nullptr, "/Components/core");
    // The buffer and its size are passed so the call can write the recorded version back into it.
    char version[32];
    snprintf(version, sizeof(version), "%s", c.spec);
    FeCapture fe;
    EXPECT_EQ(patchspec_version_change(s.h, m.h, "Prod", version, sizeof(version)), c.changed);
    EXPECT_STREQ(version, c.version_after);
    // A change removes /Patches and /Components from the manifest; otherwise the seeded branches
    // stay.
    EXPECT_EQ(hive_find_branch(m.h, nullptr, "/Patches") == nullptr, c.changed == 1);
    EXPECT_EQ(hive_find_branch(m.h, nullptr, "/Components") == nullptr, c.changed == 1);
    if (c.changed) {
      // With no recorded version, the message names it "(unknown)".
      std::string mv = c.manifest != nullptr ? c.manifest : "(unknown)";
      EXPECT_EQ(fe.out(), "<MESSAGE 'Prod has been upgraded from version " + mv + " to " +
                              c.spec +
                              " since a patch was last applied. Record of all outdated patches "
                              "that were applied to " +
                              mv + " will be removed.\n\n'>\n");
    } else {
      EXPECT_EQ(fe.out(), "");
    }
  }
}

TEST(PatchSpec, ComponentListingShowsNamesAsText) {
  Hive s;
  // The path argument is a format, so "%s" fills in the name "%s%n", and the later calls write
  // "%%" to reach the same component. The listing must print that name as plain text. "odd" is a
  // branch, not a value, so it lists as "(invalid)"; each file shows as key - value.
  hive_set_number(s.h, nullptr, 2, "/Patch/Components/%s/Revision", "%s%n");
  hive_set_value(s.h, nullptr, "1", "/Patch/Components/%%s%%n/Requires/base");
  hive_make_branch(s.h, nullptr, "/Patch/Components/%%s%%n/Requires/odd");
  hive_set_value(s.h, nullptr, "bin\\x.dll", "/Patch/Components/%%s%%n/Files/Win32/x86/x.dll");
  FeCapture fe;
  patchspec_list_components(s.h);
  EXPECT_EQ(fe.out(),
            "<MESSAGE 'Component: %s%n\nRevision: 2\nRequires:'>\n"
            "<MESSAGE ' base=1'>\n<MESSAGE ' odd=(invalid)'>\n"
            "<MESSAGE '\nFiles:\n'>\n"
            "<MESSAGE '  x.dll - bin\\x.dll\n'>\n"
            "<MESSAGE '\n'>\n");
}

TEST(PatchSpec, CatalogKeepsOneLinePerProduct) {
  TempRoot root;
  // The catalog file rovupatches.hive lives in the platform's system directory, which is created
  // here if missing.
  std::string dir = trelmon::platform::system_directory();
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  FeCapture fe;
  EXPECT_EQ(patchspec_update_catalog("Prod", "D:\\Prod\\.manifest.hive"), 1);
  EXPECT_EQ(patchspec_update_catalog("Other", "E:\\O\\.manifest.hive"), 1);
  // Updating Prod again replaces its line in place, so it stays ahead of Other. Each of these
  // updates returns 1.
  EXPECT_EQ(patchspec_update_catalog("Prod", "D:\\New\\.manifest.hive"), 1);
  std::ifstream in(dir + "/rovupatches.hive");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Prod=D:\\New\\.manifest.hive\nOther=E:\\O\\.manifest.hive\n");
  // 25 is the length of "Updating global catalog: ".
  EXPECT_EQ(fe.log().substr(0, 25), "Updating global catalog: ");

  // A catalogue that cannot be read whole is not rewritten.
  std::string broken = "Prod=D:\\New\n..Bad=1\nOther=E:\\O\n";
  std::ofstream(dir + "/rovupatches.hive") << broken;
  EXPECT_EQ(patchspec_update_catalog("Third", "F:\\T\\.manifest.hive"), 0);
  std::ifstream again(dir + "/rovupatches.hive");
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_EQ(kept.str(), broken);
}

}  // namespace
