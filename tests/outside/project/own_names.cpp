// Shows a frame through the C++ layer while defining, as global names of its own, what the
// board layer, the driver and the drawing library also call theirs. It links, and its names stay
// its own: its delay is never called by the layer, and its SPI_handle keeps its value after a
// refresh. Exit 0 when so.
#include <epaper29/epaper29.hpp>

#include <cstdio>

int SPI_handle = 42;
int Gpio_handle = 43;
unsigned delay_calls = 0;
void delay(unsigned) {
    ++delay_calls;
}
void delay(uint32_t ms, int) {
    delay_calls += ms;
}
struct Image {
    int width = 7;
} Image;
int Font16 = 16;
int EPD_WIDTH = 3;
void Gui_Clear(uint16_t) {
    ++delay_calls;
}
bool EPD_HW_Init() {
    return false;
}

int main() {
    try {
        epaper29::Panel panel;
        epaper29::Frame frame;
        frame.text(4, 4, "own names", epaper29::Font16, epaper29::Colour::Red);
        panel.show(frame);
    } catch (const epaper29::Error& e) {
        std::fprintf(stderr, "own_names: %s\n", e.what());
        return 1;
    }
    if (SPI_handle != 42 || Gpio_handle != 43 || delay_calls != 0 || Image.width != 7 ||
        Font16 != 16 || EPD_WIDTH != 3) {
        std::fprintf(stderr,
                     "own_names: the layer used the program's names: SPI_handle %d, Gpio_handle "
                     "%d, delay and Gui_Clear called %u times\n",
                     SPI_handle, Gpio_handle, delay_calls);
        return 1;
    }
    return 0;
}
