#include "ui/gui.h"

int main() {
    return gui::entry_point();
}
