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
 * the dump's path, then restores the disposition that was there before and
 * raises the signal again: the process ends by its own signal, and a
 * handler installed before ours still runs. After the fault nothing is
 * allocated and no lock is taken. Dumps are written on x86-64 Linux.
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

/* Zero-initialised fields mean "default". Strings are copied by wh_install. */
struct wh_options {
  const char* dump_dir;             /* where reports are written; default $TMPDIR, else /tmp */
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
   * when linked statically), else on PATH. */
  const char* report_client;
  unsigned flags; /* WH_AUTO_SUBMIT | WH_WAIT_FOR_CLIENT | WH_NO_CLIENT */
};

/* Installs the handler for the whole process and an alternate signal stack
 * for the calling thread. EINVAL: no options, no product_name or
 * server_url; ENAMETOOLONG: a path too long; EBUSY: already installed. */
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
