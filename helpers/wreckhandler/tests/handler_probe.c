/* handler_probe MODE DUMP_DIR: a C program on libwreckhandler that crashes
 * (or not) the way MODE says, for test_wreckhandler.py. It prints
 * "tid <n>" for the thread about to fault, and with PROBE_CLIENT set that
 * program is the report client (else none is started); PROBE_URL set:
 * the default client, submitting at once to that URL. Also built outside
 * the tree against an installed prefix, shared and static (field modes:
 * the ways real applications crash, field() below). */
#define _GNU_SOURCE
#include "wreckhandler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void say(const char* text) { write(1, text, strlen(text)); }

static void say_tid(void) {
  char line[64];
  snprintf(line, sizeof line, "tid %ld\n", (long)syscall(SYS_gettid));
  say(line);
}

static void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, NULL);
}

static void segv(void) {
  say_tid();
  *(volatile int*)16 = 1;
}

/* A deep recursion whose frames the compiler cannot fold away. */
static int recurse(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous != NULL ? previous[0] + 1 : 0;
  return recurse(frame) + frame[100];
}

static void* overflow_thread(void* arg) {
  (void)arg;
  if (wh_thread_init() != 0) perror("wh_thread_init");
  say_tid();
  recurse(NULL);
  return NULL;
}

static void* crash_thread(void* arg) {
  (void)arg;
  segv();
  return NULL;
}

/* Each writer stores values whose both ends name the same round and whose
 * length changes with it, so a value read half-old half-new shows. */
static void* annotate(void* arg) {
  long index = (long)arg;
  char name[16], value[WH_MAX_VALUE_LENGTH + 1];
  snprintf(name, sizeof name, "Writer%ld", index);
  for (unsigned long round = 0;; ++round) {
    int fill = (int)(round % 7) * 100 + 10;
    int n = snprintf(value, sizeof value, "%lu|", round);
    memset(value + n, 'a' + (int)(round % 26), (size_t)fill);
    snprintf(value + n + fill, sizeof value - (size_t)(n + fill), "|%lu", round);
    if (wh_set_annotation(name, value) != 0) abort();
    if (round % 5 == 4) wh_remove_annotation(name);
  }
  return NULL;
}

static volatile sig_atomic_t previous_ran = 0;
static void previous_handler(int signal) {
  previous_ran = 1;
  say("previous handler ran\n");
  /* Let the signal end the process as it would without us. */
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, NULL);
  if (signal == SIGABRT || signal == SIGTRAP) raise(signal);
}

static int sigchld_count = 0;
static void count_sigchld(int signal) {
  (void)signal;
  ++sigchld_count;
}

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "failed: %s (errno %d) line %d\n", #cond, errno, __LINE__); \
      return 1;                                                              \
    }                                                                        \
  } while (0)

/* The interface's refusals and limits, then a hang dump that leaves the
 * process running. */
static volatile long spins = 0;
static void* spin(void* arg) {
  (void)arg;
  for (;;) ++spins;
  return NULL;
}

static int api(struct wh_options* options) {
  struct wh_options empty;
  memset(&empty, 0, sizeof empty);
  errno = 0;
  CHECK(wh_install(NULL) == -1 && errno == EINVAL);
  CHECK(wh_install(&empty) == -1 && errno == EINVAL);
  CHECK(wh_write_dump(NULL, 0) == -1 && errno == EINVAL);
  CHECK(wh_install(options) == 0);
  CHECK(wh_install(options) == -1 && errno == EBUSY);

  char name[WH_MAX_NAME_LENGTH + 2], value[WH_MAX_VALUE_LENGTH + 2];
  memset(name, 'n', sizeof name);
  name[WH_MAX_NAME_LENGTH + 1] = '\0';
  memset(value, 'v', sizeof value);
  value[WH_MAX_VALUE_LENGTH + 1] = '\0';
  CHECK(wh_set_annotation(name, "x") == -1 && errno == E2BIG);
  CHECK(wh_set_annotation("Big", value) == -1 && errno == E2BIG);
  name[WH_MAX_NAME_LENGTH] = '\0';
  value[WH_MAX_VALUE_LENGTH] = '\0';
  CHECK(wh_set_annotation(name, value) == 0);
  CHECK(wh_set_annotation("", "x") == -1 && errno == EINVAL);
  CHECK(wh_set_annotation("CrashTime", "1") == -1 && errno == EINVAL);
  CHECK(wh_remove_annotation("Missing") == -1 && errno == ENOENT);
  /* Fill the table: the standard names plus ours reach the limit. */
  int added = 0;
  char many[32];
  for (;; ++added) {
    snprintf(many, sizeof many, "Fill%d", added);
    if (wh_set_annotation(many, "1") != 0) break;
  }
  CHECK(errno == E2BIG && added > 60 && added < WH_MAX_ANNOTATIONS);
  CHECK(wh_remove_annotation("Fill0") == 0);
  CHECK(wh_set_annotation("Quote\"Back\\slash", "line\nbreak\x01 \xff\xc3\xa9 \"q\"") == 0);
  CHECK(wh_set_annotation(name, "replaced") == 0);

  /* Two hang dumps while a thread runs on: the writer shares our memory and
   * its stack is used again; it stops the thread and lets it go, and is
   * reaped without a SIGCHLD. */
  struct sigaction chld;
  memset(&chld, 0, sizeof chld);
  chld.sa_handler = count_sigchld;
  sigaction(SIGCHLD, &chld, NULL);
  pthread_t spinner;
  CHECK(pthread_create(&spinner, NULL, spin, NULL) == 0);
  /* Dump it only once it is in its loop, not still being set up. */
  while (spins == 0) nap(1);
  char id[37];
  CHECK(wh_write_dump(id, 10) == -1 && errno == ERANGE);
  for (int i = 0; i < 2; ++i) {
    CHECK(wh_write_dump(id, sizeof id) == 0);
    printf("dump %s\n", id);
  }
  fflush(stdout);
  long before = spins;
  nap(50);
  CHECK(spins != before);
  CHECK(waitpid(-1, NULL, WNOHANG) == -1 && errno == ECHILD && sigchld_count == 0);
  wh_uninstall();
  CHECK(wh_install(options) == 0);
  say("alive\n");
  return 0;
}

static void* idle_thread(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

static void* exit_then_crash(void* arg) {
  (void)arg;
  nap(200); /* the main thread has called pthread_exit by now */
  segv();
  return NULL;
}

static void* unprepared_overflow(void* arg) {
  (void)arg;
  say_tid();
  recurse(NULL);
  return NULL;
}

/* An earlier handler that resolves faults on its own page (as a collector's
 * barrier does) and leaves every other fault alone. */
static char* guarded_page;
static void resolving_handler(int signal, siginfo_t* info, void* context) {
  (void)context;
  char* at = (char*)info->si_addr;
  if (at >= guarded_page && at < guarded_page + 4096) {
    mprotect(guarded_page, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, NULL);
}

/* The ways real applications crash, each ending in a fault. */
static int field(const char* mode, struct wh_options* options) {
  pthread_t thread;
  if (strcmp(mode, "recovering") == 0) {
    guarded_page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction before;
    memset(&before, 0, sizeof before);
    before.sa_sigaction = resolving_handler;
    before.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &before, NULL);
    options->flags |= WH_EARLIER_HANDLER_FIRST;
  }
  if (strcmp(mode, "hanging-client") == 0) options->flags |= WH_WAIT_FOR_CLIENT;
  if (wh_install(options) != 0) {
    perror("wh_install");
    return 1;
  }
  wh_set_annotation("Mode", mode);
  if (strcmp(mode, "stderr-full") == 0) {
    /* Fill the pipe nobody reads, then fault. */
    int flags = fcntl(2, F_GETFL);
    fcntl(2, F_SETFL, flags | O_NONBLOCK);
    static char junk[4096];
    while (write(2, junk, sizeof junk) > 0) {
    }
    fcntl(2, F_SETFL, flags);
  }
  if (strcmp(mode, "no-descriptors") == 0)
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
  if (strcmp(mode, "full-disk") == 0) {
    struct rlimit size = {12 * 1024, RLIM_INFINITY};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &size);
  }
  if (strcmp(mode, "threads") == 0)
    for (int i = 0; i < 500; ++i) pthread_create(&thread, NULL, idle_thread, NULL);
  if (strcmp(mode, "mappings") == 0)
    for (int i = 0; i < 3000; ++i) /* alternating rights: no two merge */
      mmap(NULL, 4096, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (strcmp(mode, "main-exit") == 0) {
    pthread_create(&thread, NULL, exit_then_crash, NULL);
    pthread_exit(NULL);
  }
  if (strcmp(mode, "not-dumpable") == 0) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (strcmp(mode, "tight-address-space") == 0) {
    struct rlimit as = {0, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &as);
    as.rlim_cur = 64 * 1024 * 1024; /* a process this size, not a client */
    setrlimit(RLIMIT_AS, &as);
  }
  if (strcmp(mode, "inherited") == 0) {
    int fds[2];
    pipe(fds); /* no close-on-exec, as a supervisor's pipe */
    socket(AF_INET, SOCK_STREAM, 0);
  }
  if (strcmp(mode, "recovering") == 0) {
    guarded_page[10] = 1; /* resolved by the earlier handler: no report */
    say("recovered\n");
  }
  if (strcmp(mode, "overflow-unprepared") == 0) {
    pthread_create(&thread, NULL, unprepared_overflow, NULL);
    pthread_join(thread, NULL);
  }
  segv();
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: handler_probe MODE DUMP_DIR\n");
    return 2;
  }
  const char* mode = argv[1];
  struct wh_options options;
  memset(&options, 0, sizeof options);
  options.dump_dir = argv[2];
  options.product_name = "Probe";
  options.vendor = "Probe Makers";
  options.version = "3.1";
  options.server_url = "http://127.0.0.1:9/submit";
  options.report_client = getenv("PROBE_CLIENT");
  options.flags = options.report_client != NULL ? WH_WAIT_FOR_CLIENT : WH_NO_CLIENT;
  const char* restart[] = {"/bin/true", "again", NULL};
  options.restart_argv = restart;

  if (getenv("PROBE_URL") != NULL) {
    options.server_url = getenv("PROBE_URL");
    options.flags = WH_AUTO_SUBMIT;
  }
  if (strcmp(mode, "api") == 0) return api(&options);
  if (getenv("PROBE_FIELD") != NULL) return field(mode, &options);
  if (strncmp(mode, "chained-", 8) == 0) {
    struct sigaction before;
    memset(&before, 0, sizeof before);
    before.sa_handler = previous_handler;
    sigaction(SIGSEGV, &before, NULL);
    sigaction(SIGABRT, &before, NULL);
    sigaction(SIGTRAP, &before, NULL);
  }
  if (strcmp(mode, "ignored-trap") == 0) signal(SIGTRAP, SIG_IGN);
  if (strcmp(mode, "submit-pending") == 0) {
    struct sigaction chld;
    memset(&chld, 0, sizeof chld);
    chld.sa_handler = count_sigchld;
    sigaction(SIGCHLD, &chld, NULL);
    options.flags = 0;
  }
  if (wh_install(&options) != 0) {
    perror("wh_install");
    return 1;
  }
  wh_set_annotation("Mode", mode);

  if (strcmp(mode, "submit-pending") == 0) {
    if (wh_submit_pending() != 0) {
      perror("wh_submit_pending");
      return 1;
    }
    nap(200);
    /* Nothing of ours is left to reap, and no SIGCHLD came. */
    int reaped = waitpid(-1, NULL, WNOHANG);
    printf("reaped %d errno %d sigchld %d\n", reaped, reaped < 0 ? errno : 0, sigchld_count);
    return 0;
  }
  if (strcmp(mode, "segv") == 0 || strcmp(mode, "chained-segv") == 0 || strcmp(mode, "unwritable") == 0) segv();
  if (strcmp(mode, "chained-abort") == 0) {
    say_tid();
    abort();
  }
  if (strcmp(mode, "ignored-trap") == 0) {
    /* Sent, it stays ignored (no report); from an instruction it ends the
     * process as the kernel would. */
    raise(SIGTRAP);
    say("sent trap ignored\n");
  }
  if (strcmp(mode, "trap") == 0 || strcmp(mode, "chained-trap") == 0 || strcmp(mode, "ignored-trap") == 0) {
    say_tid();
    __asm__ volatile("int3");
    say("survived the trap\n");
    return 0;
  }
  if (strcmp(mode, "overflow-main") == 0) {
    say_tid();
    recurse(NULL);
  }
  pthread_t threads[5];
  if (strcmp(mode, "worker") == 0 || strcmp(mode, "overflow-thread") == 0) {
    pthread_create(&threads[0], NULL, mode[0] == 'w' ? crash_thread : overflow_thread, NULL);
    pthread_join(threads[0], NULL);
  }
  if (strcmp(mode, "two-faults") == 0) {
    pthread_create(&threads[0], NULL, crash_thread, NULL);
    segv();
  }
  if (strcmp(mode, "annotations") == 0) {
    for (long i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, annotate, (void*)i);
    nap(100);
    segv();
  }
  fprintf(stderr, "handler_probe: unknown mode %s, or it did not crash\n", mode);
  return 2;
}
