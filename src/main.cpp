// quillon-api ADDRESS PORT
#include "app/app.h"
#include "base/heap.h"

// Sets up the heap, then returns runServer's result as exit status.
int main(int argc, char** argv) {
  quillon::setUpHeap();
  return quillon::runServer(argc, argv);
}
