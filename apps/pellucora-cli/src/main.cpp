#include "app.hpp"

int main(int argc, char** argv) { return pellucora_cli::run_main(argc, argv); }
