// Patch spec, installation manifest and global catalog: revisions, prerequisites
// and their registration. Messages go to the front end, details to the log.
#pragma once
#include <stddef.h>

#include "hive/hive.h"

#define SPEC_CATALOG_NAME "rovupatches.hive"  // global catalog in the system directory

// Installed revision of a component: /Components/<c>/CurrentRevision when non-zero,
// else the largest number among the branch names under Revisions, else 0.
int patchspec_installed_revision(struct hive *manifest, const char *component);

// Already installed? Prerequisites present? 1 to proceed, 0 to stop.
int patchspec_preinstall_check(struct hive *spec, struct hive *manifest, const char *patch);
// 1 when every requirement of every out-of-date component is met, else 0.
int patchspec_check_dependencies(struct hive *spec, struct hive *manifest);
// Records that the patch uses revision of component; 1, or 0 when the manifest
// could not be updated.
int patchspec_register_revision(const char *component, int revision, struct hive *manifest,
                           const char *patch);
// Registers the installed prerequisites that do not travel with the patch; the
// number of components registered.
int patchspec_register_dependencies(struct hive *spec, struct hive *manifest, const char *patch);
// Copies the spec's scripts of one kind (Uninstall, PreUninstall, PostUninstall) of a
// component into the manifest.
void patchspec_copy_uninstall_scripts(struct hive *spec, struct hive *manifest, const char *component,
                                 const char *kind);
// Applies the version-change rule after the manifest loads. version holds the run's
// product version (from the spec) and takes the manifest's when the spec has none.
// 1 when the product version changed (the manifest's patches and components are then
// dropped), else 0.
int patchspec_version_change(struct hive *spec, struct hive *manifest, const char *long_name,
                        char *version, size_t version_size);
// Lists the spec's components, requirements and files as messages.
void patchspec_list_components(struct hive *spec);
// Records the manifest path of the product in the global catalog; 1 when saved.
int patchspec_update_catalog(const char *long_name, const char *manifest_path);
