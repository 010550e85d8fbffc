#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;

// "Select Port": the operator picks the device's port by name. The window only answers:
// OK on a port announces its name through portchosen; the caller stores it and opens the port.
class select02port : public QDialog {
    Q_OBJECT
  public:
    explicit select02port(QWidget* parent = nullptr);
    ~select02port() override;

    QComboBox* SerialPopup = nullptr;
    QPushButton* kok = nullptr;
    QPushButton* refresh = nullptr;
    QPushButton* kquit = nullptr;

    void refreshportlist();
    void kok_Action();
    void refresh_Action();
    void kquit_Action();
    void Event_Close(); // stores the window's position

    // The window of the port choice in progress, or nullptr (tests).
    static select02port* current();

  signals:
    void portchosen(const QString& name);

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    bool closed_ = false;
};
