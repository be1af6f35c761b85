/*
 * Initialises logging and exits with status zero; no server is started.
 */
#include "common/log.h"

int main() {
  orvella::log::init();
  return 0;
}
