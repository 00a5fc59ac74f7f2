#pragma once

#include "window/sender.h"
#include "window/widgets.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace zerafin::window {

// The send dialog: a modal card over a scrim that covers the host window.
// It closes with a Sender on Send, and with nothing on Cancel, on Escape and
// on a click outside the card.
class SendDialog : public QWidget {
    Q_OBJECT
public:
    SendDialog(const SendDialogSettings& settings, QWidget* host);
    ~SendDialog() override;

    // Shows the dialog and gives the name field the keyboard focus.
    void open();
    // Where the keyboard focus goes when the dialog closes, told whether it
    // was sent: asked then, since what opened the dialog may have been made
    // anew meanwhile.
    void setReturnFocus(std::function<QWidget*(bool sent)> where) { m_returnFocus = std::move(where); }
    bool isClosed() const { return m_closed; }
    const std::optional<Sender>& result() const { return m_result; }

    // The parts, for tests and screenshots (none when not shown).
    QFrame* card() const { return m_card; }
    TextLabel* title() const { return m_title; }
    TextLabel* sizeLine() const { return m_sizeLine; }
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* emailField() const { return m_email; }
    QPlainTextEdit* noteField() const { return m_note; }
    QLineEdit* accountField() const { return m_account; }
    QLineEdit* passwordField() const { return m_password; }
    TextLabel* catalogueSentence() const { return m_catalogue; }
    TextLabel* newCameraSentence() const { return m_newCamera; }
    TextLabel* footer() const { return m_footer; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* sendButton() const { return m_send; }
    QScrollArea* contentScroll() const { return m_scroll; }
    // The help text under a field, or none.
    QString helpOf(QWidget* field) const;
    QString labelOf(QWidget* field) const;
    // The note field's height at two lines and at four, in its current font and frame.
    int noteMinimumHeight() const { return m_noteMin; }
    int noteMaximumHeight() const { return m_noteMax; }

public slots:
    void cancel();
    void accept();

signals:
    // Emitted once, when the dialog closes (also when it is destroyed open).
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* addField(QVBoxLayout* column, const QString& label, const QString& help, bool dense);
    void finish(std::optional<Sender> result);
    QList<QWidget*> tour() const;
    // Measures the note's line and frame in the font and style it has now,
    // then sizes it: at opening, and after a change of theme or font.
    void measureNote();
    // Sizes the note field to `lines`, two to four, when that count changed.
    void fitNote(int lines);
    int noteHeight(int lines) const;
    qreal noteLine() const;
    void showNoteCursor();
    void follow();

    QPointer<QWidget> m_host;
    std::function<QWidget*(bool sent)> m_returnFocus;
    bool m_offerSignIn;
    bool m_closed = false;
    std::optional<Sender> m_result;
    // Since the dialog opened: a Return that comes sooner than one key press
    // can follow another is the key that opened it, pressed twice.
    QElapsedTimer m_opened;

    static constexpr int contentWidth = 420;
    QFrame* m_card = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    TextLabel* m_title = nullptr;
    TextLabel* m_sizeLine = nullptr;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_email = nullptr;
    QPlainTextEdit* m_note = nullptr;
    QLineEdit* m_account = nullptr;
    QLineEdit* m_password = nullptr;
    TextLabel* m_catalogue = nullptr;
    TextLabel* m_newCamera = nullptr;
    TextLabel* m_footer = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_send = nullptr;
    QHash<QWidget*, QString> m_help;
    QHash<QWidget*, QString> m_labels;
    qreal m_noteLine = 0;    // a line of the note, as measured
    qreal m_noteAround = 0;  // its frame and margins, as measured
    int m_noteLines = 0;     // the lines it is sized to
    int m_noteMin = 0;
    int m_noteMax = 0;
    bool m_refitPending = false;
};

// Opens the dialog over `host`'s window, its card centred over `host`, and
// completes when it closes: with the Sender, or with none (cancelled, or the
// host went away). The keyboard focus then goes where `returnFocus` says,
// which is told whether the dialog was sent.
QCoro::Task<std::optional<Sender>> showSendDialog(QPointer<QWidget> host, SendDialogSettings settings,
                                                  std::function<QWidget*(bool sent)> returnFocus = {});

// Keeps the waiting flow independent of the dialog's own lifetime.
class DialogWaiter : public QObject {
    Q_OBJECT
signals:
    void done();
};

}  // namespace zerafin::window
