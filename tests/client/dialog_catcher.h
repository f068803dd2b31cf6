#ifndef TESTS_CLIENT_DIALOG_CATCHER_H
#define TESTS_CLIENT_DIALOG_CATCHER_H

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <functional>
#include <ostream>

// What a message dialog or error box showed.
struct SeenDialog
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Closes every modal message box from inside its exec(), as a user pressing OK would,
// after recording what it showed. onOpen runs first, while the box is still open.
class DialogCatcher
{
public:
    DialogCatcher();
    ~DialogCatcher();
    DialogCatcher(const DialogCatcher &) = delete;
    DialogCatcher &operator=(const DialogCatcher &) = delete;

    QList<SeenDialog> seen;
    std::function<void(QMessageBox *)> onOpen;

private:
    void poll();
    QTimer m_timer;
    bool m_busy = false;
};

bool operator==(const SeenDialog &a, const SeenDialog &b);
void PrintTo(const SeenDialog &d, std::ostream *os);

SeenDialog message(const QString &text);
SeenDialog conversionError(const QString &fieldText);

#endif
