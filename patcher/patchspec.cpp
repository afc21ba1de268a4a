// Patch spec and manifest: installed revisions, the dependency check, registration,
// version changes, component listing and the global catalog.
#include "patchspec.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "feproto.h"
#include "platform/files.h"
#include "platform/host.h"

// Names read from files are whole names: they may hold "/" and are never parsed
// as paths.
static struct hive_entry *child_branch(struct hive *h, struct hive_entry *base, const char *name) {
  // Returns NULL when base is NULL, so callers can chain a lookup under a parent that may be
  // missing without checking it first; the name goes in as a "%s" argument, so a "%" in it is
  // never read as a format.
  if (base == NULL) return NULL;
  return hive_find_branch_whole(h, base, "%s", name);
}

static struct hive_entry *patchspec_component(struct hive *spec, const char *name) {
  return child_branch(spec, hive_find_branch(spec, NULL, "/Patch/Components"), name);
}

static struct hive_entry *manifest_component(struct hive *manifest, const char *name) {
  return child_branch(manifest, hive_find_branch(manifest, NULL, "/Components"), name);
}

// A requirement's revision: its leading number; anything else counts as 0.
static int requirement_revision(const struct hive_entry *e) {
  int r;
  return hive_parse_number(e->u.value, &r) ? r : 0;
}

// Gets the revision from CurrentRevision when that is non-zero; otherwise it takes the highest
// branch under Revisions whose name parses as a number. For example, with no CurrentRevision and
// branches "3", "7" and "x", it gives 7. The found flag lets a lone negative name such as "-2" be
// returned instead of 0. An unknown component gives 0.
int patchspec_installed_revision(struct hive *manifest, const char *component) {
  struct hive_entry *c = manifest_component(manifest, component);
  if (c == NULL) return 0;
  int current = hive_get_number(manifest, c, 0, "CurrentRevision");
  if (current != 0) return current;
  struct hive_entry *revisions = hive_find_branch(manifest, c, "Revisions");
  int found = 0;
  int best = 0;
  struct hive_iter it;
  hive_iter_start(revisions, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    int r;
    if (e->kind != HIVE_BRANCH || !hive_parse_number(e->name, &r)) continue;
    if (!found || r > best) best = r;
    found = 1;
  }
  return found ? best : 0;
}

// Returns 0 both when the patch is already listed under /Patches and when a dependency fails, so a
// 0 here tells the caller not to go on in either case.
int patchspec_preinstall_check(struct hive *spec, struct hive *manifest, const char *patch) {
  fe_log("Performing pre-installation checks for %s\n", patch);
  if (child_branch(manifest, hive_find_branch(manifest, NULL, "/Patches"), patch) != NULL) {
    fe_message("%s is already installed. Nothing needs to be done.\n", patch);
    return 0;
  }
  int ok = patchspec_check_dependencies(spec, manifest);
  if (ok) fe_message("All required components are present.\n\n");
  else fe_message("One or more required components are missing or out of date.\n");
  return ok;
}

// A requirement is met first by the revision this same patch bundles, then by the installed one.
// It only ever clears *result, so a 0 from one requirement stays for the whole check. Example: for
// a requirement Foo=3, with Foo revision 2 bundled and revision 4 installed, incl 2 is below 3,
// have 4 passes, and the warning at the end is logged.
static void check_requirement(struct hive *spec, struct hive *manifest, struct hive_entry *req,
                              int *result) {
  const char *d = req->name;
  int r = requirement_revision(req);
  fe_log("\t\tRequires: %s revision %d - ", d, r);
  struct hive_entry *dc = patchspec_component(spec, d);
  int incl = dc != NULL ? hive_get_number(spec, dc, -1, "Revision") : -1;
  if (incl >= r) {
    fe_log("OK (revision %d included in this patch)\n", incl);
    return;
  }
  int have = patchspec_installed_revision(manifest, d);
  if (have >= r) {
    fe_log("OK (have revision %d)\n", have);
  } else {
    if (have < 1) {
      fe_log("FAILED (not installed)\n");
    } else {
      fe_log("FAILED (only have revision %d)\n", have);
      fe_message("An older revision %d is installed but is not sufficient.\n", have);
    }
    fe_message("Missing prerequisite component: %s rev %d\n", d, r);
    *result = 0;
  }
  // Reached only when the bundled revision is below the requirement, so a positive incl here means
  // the patch ships a revision too old for its own requirement.
  if (incl >= 1) fe_log("\t\tWarning: revision %d is included in this patch (a mistake?).\n", incl);
}

// Requirements are checked only for components whose installed revision is below the spec's
// Revision. A component with no Revision gets -1, and since installed_revision never gives less
// than 0 for an absent component, such a component is always up to date. A spec without
// /Patch/Components passes.
int patchspec_check_dependencies(struct hive *spec, struct hive *manifest) {
  fe_message("Checking dependencies...\n");
  int result = 1;
  struct hive_entry *components = hive_find_branch(spec, NULL, "/Patch/Components");
  if (components == NULL) return 1;
  struct hive_iter it;
  hive_iter_start(components, &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    int want = hive_get_number(spec, c, -1, "Revision");
    fe_log("\tComponent: %s revision %d\n", c->name, want);
    int inst = patchspec_installed_revision(manifest, c->name);
    if (inst >= want) {
      fe_log("\t\tUp to date - already have revision %d installed\n", inst);
      continue;
    }
    if (inst >= 1) fe_log("\t\tOut of date: revision %d is installed and will be upgraded.\n", inst);
    else fe_log("\t\tNo revisions of this component are installed yet\n");
    struct hive_entry *requires = hive_find_branch(spec, c, "Requires");
    if (requires == NULL) {
      fe_log("\t\tRequires: nothing\n");
      continue;
    }
    struct hive_iter rit;
    hive_iter_start(requires, &rit);
    for (struct hive_entry *req = hive_iter_next(&rit); req != NULL; req = hive_iter_next(&rit)) {
      if (req->kind == HIVE_VALUE) check_requirement(spec, manifest, req, &result);
    }
  }
  return result;
}

// Writes the three records that tree_incomplete in manifest_load expects a save to hold: the
// component branch, the patch's Uses entry mapping the component to the revision, and a RefCount
// on that revision branch.
int patchspec_register_revision(const char *component, int revision, struct hive *manifest,
                           const char *patch) {
  fe_log("Registering %s-%d for %s\n", component, revision, patch);
  struct hive_entry *c =
      hive_make_branch_whole(manifest, hive_make_branch(manifest, NULL, "/Components"), "%s",
                             component);
  if (c == NULL) return 0;
  int ok = 1;
  // CurrentRevision is only raised. Registering revision 2 while 5 is installed leaves it at 5,
  // but still counts the use of revision 2.
  if (patchspec_installed_revision(manifest, component) < revision)
    ok &= hive_set_number(manifest, c, revision, "CurrentRevision");
  struct hive_entry *revisions = hive_make_branch(manifest, c, "Revisions");
  struct hive_entry *p =
      hive_make_branch_whole(manifest, hive_make_branch(manifest, NULL, "/Patches"), "%s", patch);
  struct hive_entry *uses = p != NULL ? hive_make_branch(manifest, p, "Uses") : NULL;
  char number[16];
  snprintf(number, sizeof(number), "%d", revision);
  // Because of the &&, the value is not set when the Uses branch could not be made. Any int fits
  // the 16-byte buffer as decimal text.
  ok &= uses != NULL && hive_set_value_whole(manifest, uses, number, "%s", component);
  struct hive_entry *rev = revisions != NULL ? hive_make_branch(manifest, revisions, "%d", revision)
                                             : NULL;
  if (rev == NULL) return 0;
  // A missing RefCount reads as 0, so the first patch to use a revision sets it to 1. Each further
  // call for that revision adds 1, even for the same patch.
  int count = hive_get_number(manifest, rev, 0, "RefCount");
  ok &= hive_set_number(manifest, rev, count + 1, "RefCount");
  return ok;
}

// For each requirement that the installed revision meets, records that the patch uses the
// installed revision, not the required one. Example: Bar=2 with Bar 5 installed registers Bar-5.
// Returns how many were registered.
int patchspec_register_dependencies(struct hive *spec, struct hive *manifest, const char *patch) {
  fe_log("Registering dependencies...\n");
  int counter = 0;
  struct hive_iter it;
  hive_iter_start(hive_find_branch(spec, NULL, "/Patch/Components"), &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    struct hive_iter rit;
    hive_iter_start(hive_find_branch(spec, c, "Requires"), &rit);
    for (struct hive_entry *req = hive_iter_next(&rit); req != NULL; req = hive_iter_next(&rit)) {
      if (req->kind != HIVE_VALUE) continue;
      int r;
      int numeric = hive_parse_number(req->u.value, &r);
      if (!numeric) r = 0;
      int have = patchspec_installed_revision(manifest, req->name);
      // A requirement that is not a number counts as 0, but then only a component
      // that is installed is registered.
      if (have < r || (!numeric && have < 1)) continue;
      fe_log("\tComponent %s requires %s revision %d; using %d:\n\t\t", c->name, req->name, r, have);
      // A requirement that names a component the spec itself bundles is skipped here. It is not
      // counted.
      if (hive_lookup(spec, hive_find_branch(spec, NULL, "/Patch/Components"), req->name, 1) !=
          NULL) {
        fe_log("%s was already registered when rev %d was installed.\n", req->name, have);
      } else {
        patchspec_register_revision(req->name, have, manifest, patch);
        counter++;
      }
    }
  }
  fe_log("Finished registering dependencies (referenced %d unbundled components)\n", counter);
  return counter;
}

// Copies each value under the spec component's <kind>/Win32/x86 into
// /Components/<component>/<kind> in the manifest, creating the branches as needed and overwriting
// values with the same name. Non-value entries are skipped.
void patchspec_copy_uninstall_scripts(struct hive *spec, struct hive *manifest, const char *component,
                                 const char *kind) {
  struct hive_entry *c = patchspec_component(spec, component);
  struct hive_entry *scripts = c != NULL ? hive_find_branch(spec, c, "%s/Win32/x86", kind) : NULL;
  if (scripts == NULL) return;
  struct hive_entry *mc =
      hive_make_branch_whole(manifest, hive_make_branch(manifest, NULL, "/Components"), "%s",
                             component);
  struct hive_entry *dst = mc != NULL ? hive_make_branch(manifest, mc, "%s", kind) : NULL;
  if (dst == NULL) return;
  struct hive_iter it;
  hive_iter_start(scripts, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind == HIVE_VALUE) hive_set_value_whole(manifest, dst, e->u.value, "%s", e->name);
  }
}

// version is both input and output. If the manifest has no version, the version counts as changed
// unless the spec has /Product/AllowNoVersion or version is empty. If version is empty, it is
// filled from the manifest and counts as unchanged. An empty manifest version also counts as
// unchanged. Otherwise the two strings are compared: "1.2" against "1.3" clears the records and
// returns 1.
int patchspec_version_change(struct hive *spec, struct hive *manifest, const char *long_name,
                        char *version, size_t version_size) {
  const char *mv = hive_get_value(manifest, NULL, "/Product/Version");
  int changed;
  if (mv == NULL) {
    changed = hive_lookup(spec, NULL, "/Product/AllowNoVersion", 0) == NULL && version[0] != '\0';
    mv = "(unknown)";
  } else if (version[0] == '\0') {
    snprintf(version, version_size, "%s", mv);
    changed = 0;
  } else if (mv[0] == '\0') {
    changed = 0;
  } else {
    changed = strcmp(mv, version) != 0;
  }
  if (!changed) return 0;
  // The message is shown before the entries go: mv may live in the manifest.
  fe_message("%s has been upgraded from version %s to %s since a patch was last applied. Record "
             "of all outdated patches that were applied to %s will be removed.\n\n",
             long_name, mv, version, mv);
  // Both branches go together. Uses entries left without their /Components revisions would make
  // manifest_load report the saved file as damaged.
  hive_remove(manifest, NULL, "/Patches");
  hive_remove(manifest, NULL, "/Components");
  return 1;
}

// Entries under Requires or the files branch that are not values print as "(invalid)", and a
// component without Revision prints -1.
void patchspec_list_components(struct hive *spec) {
  struct hive_iter it;
  hive_iter_start(hive_find_branch(spec, NULL, "/Patch/Components"), &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    fe_message("Component: %s\nRevision: %d\nRequires:", c->name,
               hive_get_number(spec, c, -1, "Revision"));
    struct hive_iter rit;
    hive_iter_start(hive_find_branch(spec, c, "Requires"), &rit);
    for (struct hive_entry *r = hive_iter_next(&rit); r != NULL; r = hive_iter_next(&rit))
      fe_message(" %s=%s", r->name, r->kind == HIVE_VALUE ? r->u.value : "(invalid)");
    fe_message("\nFiles:\n");
    struct hive_iter fit;
    hive_iter_start(hive_find_branch(spec, c, "Files/Win32/x86"), &fit);
    for (struct hive_entry *f = hive_iter_next(&fit); f != NULL; f = hive_iter_next(&fit))
      fe_message("  %s - %s\n", f->name, f->kind == HIVE_VALUE ? f->u.value : "(invalid)");
    fe_message("\n");
  }
}

// Maps long_name to manifest_path as one value in the system-wide catalog, replacing any earlier
// path for that product. Returns 1 only after a successful save.
int patchspec_update_catalog(const char *long_name, const char *manifest_path) {
  std::string path = trelmon::platform::system_directory() + "/" + SPEC_CATALOG_NAME;
  fe_log("Updating global catalog: %s\n", path.c_str());
  struct hive *catalog = hive_new();
  if (catalog == NULL) return 0;
  // A missing catalogue starts empty. One that exists but could not be read whole
  // is left alone: saving what was read would drop the other products' lines.
  int rc = hive_load(catalog, path.c_str());
  // A positive rc is the line that failed to load. A negative rc is accepted only when the file
  // does not exist.
  if (rc != 0 && (rc > 0 || access(path.c_str(), F_OK) == 0)) {
    if (rc > 0) fe_log("Error loading hive %s (line %d)\n", path.c_str(), rc);
    else fe_log("Error loading hive %s\n", path.c_str());
    hive_free(catalog);
    return 0;
  }
  // A fresh system has no system directory yet.
  trelmon::platform::make_directories(trelmon::platform::system_directory());
  // Because of the &&, the catalog is saved only if the value was set, and hive_save must return 0
  // for success.
  int ok = hive_set_value_whole(catalog, NULL, manifest_path, "%s", long_name) &&
           hive_save(catalog, path.c_str()) == 0;
  hive_free(catalog);
  return ok;
}
