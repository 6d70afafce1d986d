/*
 * Hands the command line to RunKlaricom and exits with its result.
 */
#include "driver/driver.h"

int main(int wordCount, char** words) {
  return RunKlaricom(wordCount, words);
}
