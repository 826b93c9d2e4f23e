// Hadlex: the desktop transfer client.
#include <QApplication>

#include "hadlex_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  hadlex::ui::CHadlexApp program;
  return program.Run(argc, argv);
}
