#include "app/entry.h"

int main(int argc, char** argv) { return zivora::app::run_entry(argc, argv, ZIVORA_COMPILED); }
