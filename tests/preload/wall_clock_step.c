// SPDX-License-Identifier: GPL-3.0-or-later
/* Loaded before the C library into a test: the wall clock of the process (CLOCK_REALTIME and its
 * coarse variant, gettimeofday, time) can be stepped by korvel_step_wall_clock(seconds), as a
 * user or a time correction steps the system clock; the other clocks run on as usual. Until a
 * step, every clock reads as without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

static _Atomic long long offset;
static int (*next_clock_gettime)(clockid_t, struct timespec*);
static int (*next_gettimeofday)(struct timeval*, void*);

__attribute__((constructor)) static void find_next(void) {
  next_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  next_gettimeofday = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
}

void korvel_step_wall_clock(long long seconds) { atomic_fetch_add(&offset, seconds); }

int clock_gettime(clockid_t clock, struct timespec* ts) {
  if (next_clock_gettime == NULL) find_next();
  const int rc = next_clock_gettime(clock, ts);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += atomic_load(&offset);
  }
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  if (next_gettimeofday == NULL) find_next();
  const int rc = next_gettimeofday(tv, tz);
  if (rc == 0) tv->tv_sec += atomic_load(&offset);
  return rc;
}

time_t time(time_t* t) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (t != NULL) *t = now.tv_sec;
  return now.tv_sec;
}
