/*
 * Hands over to the start-up sequence and returns its exit status.
 */
#include "ui/start_up.h"

int main() {
    return gui::entry_point();
}
