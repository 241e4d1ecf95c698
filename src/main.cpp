// quillon-api ADDRESS PORT
#include "app/app.h"

int main(int argc, char** argv) { return quillon::runServer(argc, argv); }
