/* Bundles: a directory Name.bundle/Contents/ holding Info.plist (an XML
 * property list; binary lists are refused) and Resources/. A bundle is a value of kind
 * kQPKindBundle (retain/release as any value).
 *
 * Lookup by identifier (Info.plist key "CFBundleIdentifier") searches, in order:
 *   1. bundles already opened in this process (QPBundleCreateWithPath or lookup);
 *   2. the bundle holding the shared object that calls QPBundleGetWithIdentifier,
 *      and the other *.bundle directories in the folder holding that bundle
 *      (or in the folder of the shared object when it is not inside a bundle);
 *   3. every folder of the environment variable QUORVEL_BUNDLE_PATH
 *      (colon-separated), each folder's *.bundle entries and the folder itself
 *      when it is a bundle;
 *   4. folders added with QPBundleAddSearchDirectory. */
#ifndef QP_BUNDLE_H
#define QP_BUNDLE_H

#include "qp_value.h"

QUORVEL_BEGIN_DECLS

/* Environment variable naming extra bundle search folders. */
#define QP_BUNDLE_PATH_ENV "QUORVEL_BUNDLE_PATH"

/* Opens the bundle at path (the Name.bundle directory); new reference, or null
 * when path/Contents/Info.plist is missing, not an XML property list whose
 * root is a dictionary, or holds a NUL character. Strings that are not valid
 * UTF-8 are left out of the info dictionary. */
QUORVEL_API QPValue *QPBundleCreateWithPath(const char *path);
/* Borrowed bundle with that identifier (cached for the life of the process); null when not found. */
QUORVEL_API QPValue *QPBundleGetWithIdentifier(const char *identifier);
/* Adds a folder to the end of the search list (copied; process-wide). */
QUORVEL_API void QPBundleAddSearchDirectory(const char *dir);
/* Borrowed identifier string of a bundle; null when it has none. */
QUORVEL_API QPValue *QPBundleGetIdentifier(const QPValue *bundle);
/* Borrowed absolute path of the bundle directory; null when not a bundle. */
QUORVEL_API const char *QPBundleGetPath(const QPValue *bundle);
/* Borrowed absolute path of Contents/Resources (whether or not it exists); null when not a bundle. */
QUORVEL_API const char *QPBundleGetResourcePath(const QPValue *bundle);
/* Borrowed info dictionary (the parsed Info.plist); null when not a bundle. */
QUORVEL_API QPValue *QPBundleGetInfoDictionary(const QPValue *bundle);
/* Borrowed info-dictionary value for a UTF-8 key; null when absent. */
QUORVEL_API QPValue *QPBundleGetValueForInfoDictionaryKey(const QPValue *bundle, const char *key);
/* New string holding the path of Resources/[subdir/]name.type when that file
 * exists; type may be given with or without its leading dot, or null/"" for
 * none; subdir may be null. Null when absent. */
QUORVEL_API QPValue *QPBundleCopyPathForResource(const QPValue *bundle, const char *name,
                                                  const char *type, const char *subdir);
/* New string holding the path of the bundle's shared object:
 * Contents/MacOS/<CFBundleExecutable>, else Contents/<CFBundleExecutable>;
 * null when the key is missing or the file does not exist. */
QUORVEL_API QPValue *QPBundleCopyExecutablePath(const QPValue *bundle);

QUORVEL_END_DECLS

#endif
