/* wreckhandler: crash reports for any application.
 *
 *     struct wh_options options = {0};
 *     options.product_name = "MyApp";
 *     options.server_url = "https://reports.example.com/submit";
 *     wh_install(&options);
 *
 * At a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) the handler
 * writes a minidump <id>.dmp (every thread) and the annotation file
 * <id>.extra (JSON) into the dump directory, starts the report client with
 * the dump's path, then lets the signal end the process by the disposition
 * that was there before: a handler installed before ours still runs (for
 * a fault raised by an instruction it is called from ours, which stays
 * installed; should it resolve the fault, the process goes on with
 * reporting still on). After the fault nothing is allocated, no lock is
 * taken and nothing waits on a descriptor the library does not own (the
 * one line on standard error is dropped when it cannot be written at
 * once). Dumps are written on x86-64 Linux.
 *
 * Both files are written under hidden temporary names (".<id>.dmp.part")
 * and renamed when complete, the .extra first; on failure nothing is left
 * and the line on standard error names the file and the reason. Ids are
 * random (never guessable, also without the kernel's entropy call), files
 * are created O_EXCL | O_NOFOLLOW. The dump directory and a few spare
 * descriptors are held open from wh_install, so that a process out of
 * descriptors still gets its report; a process that is not dumpable is
 * made dumpable while the dump is written, then put back.
 *
 * Limits: every thread up to 16384 and every mapping up to 32768 (4 MiB of
 * /proc maps text); beyond, the threads past the limit and then anonymous
 * mappings that hold no thread's stack are left out, and the dump's
 * comment stream says how many. 256 KiB of each thread's stack. A writer
 * taking more than 10 s is stopped (no dump).
 *
 * The report client runs with standard input on /dev/null, no descriptor
 * of the application above 2, and the address space, data, stack and core
 * limits raised to their hard values.
 *
 * Threads: wh_install gives the calling thread an alternate signal stack,
 * and every thread started with pthread_create after it gets its own
 * (mapped by the creating thread, 256 KiB, unmapped when the thread ends),
 * so that a stack overflow on any of them still gives a report. The shared
 * library does this by defining pthread_create itself; a program linked
 * with the archive must be linked with -Wl,--wrap=pthread_create (the
 * pkg-config files and the CMake target add it). Threads made some other
 * way (clone, another library's own thread creation, threads started
 * before wh_install) call wh_thread_init.
 *
 * Every function returns 0 on success, -1 with errno set otherwise. */
#ifndef WRECKHANDLER_H
#define WRECKHANDLER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Annotation limits. The table holds WH_MAX_ANNOTATIONS names in all;
 * wh_install fills at most 10 of them (ProductName, Vendor, Version,
 * BuildID, ReleaseChannel, ServerURL, StartupCrash and the three Telemetry*
 * names), so at least 70 remain for the application. Lengths are in bytes
 * without the terminating NUL. "CrashTime" is written by the handler and
 * cannot be set. */
#define WH_MAX_ANNOTATIONS 80
#define WH_MAX_NAME_LENGTH 63
#define WH_MAX_VALUE_LENGTH 1023

/* Flags of wh_options.flags. */
#define WH_AUTO_SUBMIT 1u      /* the client submits without asking (ORV_WRECKPOST_AUTO_SUBMIT=1) */
#define WH_WAIT_FOR_CLIENT 2u  /* the crashed process waits until the client ends */
#define WH_NO_CLIENT 4u        /* write the report, start no client */
/* For applications whose own fault handler, installed before wh_install,
 * recovers from faults (garbage collectors, JIT engines, memory probes):
 * at a fault raised by an instruction the earlier handler is called first;
 * when it returns the instruction runs again, and only when the same
 * thread then faults again in exactly the same state is the fault
 * reported (and the process ended by its signal). Without this flag the
 * report is written first and the earlier handler called afterwards. */
#define WH_EARLIER_HANDLER_FIRST 8u

/* Zero-initialised fields mean "default". Strings are copied by wh_install. */
struct wh_options {
  const char* dump_dir;             /* where reports are written; default $TMPDIR, else /tmp;
                                       created (mode 0700) when missing */
  const char* server_url;           /* required: where the client submits */
  const char* product_name;         /* required */
  const char* vendor;               /* default: none */
  const char* version;              /* default: none */
  const char* build_id;             /* default: none */
  const char* release_channel;      /* default: none */
  const char* telemetry_server_url; /* default: scheme://host[:port] of server_url */
  /* The command line the client restarts the application with, element 0
   * the program, NULL-terminated; default: no restart. */
  const char* const* restart_argv;
  /* The report client; default: wreckpost in the bin directory beside the
   * library's lib directory, else beside the library (beside the program
   * when linked statically: where the archive was installed, then beside
   * the program or in its ../bin), else on PATH. */
  const char* report_client;
  /* WH_AUTO_SUBMIT | WH_WAIT_FOR_CLIENT | WH_NO_CLIENT | WH_EARLIER_HANDLER_FIRST;
   * WH_WAIT_FOR_CLIENT waits at most 60 s, then the process ends by its
   * signal and the client goes on alone. */
  unsigned flags;
};

/* Installs the handler for the whole process and an alternate signal stack
 * for the calling thread. Creates the product's crash data directory
 * (ORV_WRECKPOST_DATA_DIRECTORY, else $HOME/.<vendor>/<product>/Crash
 * Reports, lower-cased; every missing level with mode 0700), where the
 * client files the report, and the dump directory when missing.
 * EINVAL: no options, no product_name or server_url; ENAMETOOLONG: a path
 * too long; EBUSY: already installed; the errno of mkdir or open (EACCES,
 * ENOTDIR, ...) when either directory cannot be made or opened. */
int wh_install(const struct wh_options* options);

/* Gives the calling thread an alternate signal stack (freed when the thread
 * ends), so that a stack overflow on it still gives a dump. */
int wh_thread_init(void);

/* Sets or replaces an annotation. Callable from any thread at any time, also
 * while another thread crashes: the file written at a crash holds each
 * name's value as a whole, as it was. EINVAL: NULL or empty name, NULL
 * value, "CrashTime"; E2BIG: beyond the limits above. */
int wh_set_annotation(const char* name, const char* value);

/* Removes an annotation. ENOENT: no such name. */
int wh_remove_annotation(const char* name);

/* Writes a minidump and annotation file of the running process without
 * stopping it for longer than the dump takes (hang reports); the report
 * client is not started. The report's id (36 characters) is copied to id,
 * which may be NULL. EINVAL: not installed; ERANGE: id_size below 37;
 * EBUSY: a crash or another dump is being handled; EIO: not written. */
int wh_write_dump(char* id, size_t id_size);

/* Starts the report client on the reports left pending in the product's
 * crash data directory (ORV_WRECKPOST_DATA_DIRECTORY, else
 * $HOME/.<vendor>/<product>/Crash Reports, lower-cased) and returns at
 * once; the client runs on its own and is reaped by the system (no
 * zombie, no SIGCHLD for the application). EINVAL: not installed; ENOENT:
 * no client or no data directory; EAGAIN: the client could not be started. */
int wh_submit_pending(void);

/* Restores the signal handlers that were there before wh_install and
 * forgets the annotations; wh_install may be called again afterwards. */
void wh_uninstall(void);

#ifdef __cplusplus
}
#endif

#endif
