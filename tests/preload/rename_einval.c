/* Loaded before the C library into a test: renameat2 answers EINVAL for RENAME_NOREPLACE, as it
 * does on NFS and eCryptfs homes, and works as usual otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}
