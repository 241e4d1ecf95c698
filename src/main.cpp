// quillon-api ADDRESS PORT
#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // No spare pages kept at the top of each malloc arena (glibc keeps
  // 128 KiB by default, and malloc_trim does not hand back the top of a
  // thread's arena): after a load every request thread that ever ran
  // leaves an arena behind, so the default kept over 15 MB resident for
  // nothing once the load was over.
  ::mallopt(M_TOP_PAD, 0);
  return quillon::runServer(argc, argv);
}
