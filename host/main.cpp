#include "gtk/gtk_app.hpp"

int main() { return mireo::host::gtk::run_main_app(); }
