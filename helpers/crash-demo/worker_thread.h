// A second thread that idles for the life of the demo, as a real
// application's helper threads do, so that dumps hold more than one thread.
#pragma once

bool StartIdleWorker();
