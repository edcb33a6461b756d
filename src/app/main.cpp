#include "storage/translator_logger.h"

int main() {
  tolvira::init_logging();
  return 0;
}
