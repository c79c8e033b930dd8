/* Crash reports for a C program in a few lines. Build against an installed
 * libwreckhandler:
 *     cc crash_reports.c $(pkg-config --cflags --libs wreckhandler) -o crash_reports
 * Run it with the URL of a report server: it crashes, leaves a minidump and
 * an annotation file, and wreckpost asks whether to send them (or sends
 * them at once with ORV_WRECKPOST_AUTO_SUBMIT=1). */
#include <stdio.h>
#include <wreckhandler.h>

static int divide(int a, int b) { return a / b; }

int main(int argc, char** argv) {
  struct wh_options options = {0};
  options.product_name = "ExampleApp";
  options.vendor = "Example Inc";
  options.version = "1.0";
  options.server_url = argc > 1 ? argv[1] : "http://127.0.0.1:8080/submit";
  options.dump_dir = argc > 2 ? argv[2] : NULL; /* default: $TMPDIR or /tmp */
  if (wh_install(&options) != 0) {
    perror("wh_install");
    return 1;
  }
  wh_set_annotation("Stage", "dividing by zero");

  volatile int zero = 0;
  printf("%d\n", divide(1, zero)); /* SIGFPE: report, then the process ends */
  return 0;
}
