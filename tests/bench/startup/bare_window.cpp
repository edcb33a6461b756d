// The yardstick for start-up time and memory: a bare frameless Qt window with
// one text box, shown as soon as the toolkit is up.
#include <QApplication>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QTextEdit(&window));
  window.resize(800, 106);
  window.show();
  return QApplication::exec();
}
