#include "window/send_dialog.h"

#include "engine/texts.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorosignal.h>

namespace zerafin::window {

SendDialog::SendDialog(const SendDialogSettings& settings, QWidget* host)
    : QWidget(host ? host->window() : nullptr), m_host(host), m_offerSignIn(settings.newToCatalogue) {
    setObjectName(QStringLiteral("sendDialog"));
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);

    m_card = new QFrame(this);
    m_card->setObjectName(QStringLiteral("sendDialogCard"));
    m_card->setProperty("kind", "dialog");
    auto* outer = new QVBoxLayout(m_card);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(0);

    m_title = new TextLabel(_t(QStringLiteral("Send to Quorel"), QStringLiteral("发送给澜驿")), TextRole::headlineSmall,
                            Role::text, m_card);
    m_title->setObjectName(QStringLiteral("dialogTitle"));
    outer->addWidget(m_title);
    outer->addSpacing(16);

    // The content scrolls between the title and the actions when the window
    // is too low for all of it, so that Cancel and Send stay in reach.
    m_scroll = new PlainScroll(QStringLiteral("dialogScroll"), m_card);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("dialogContent"));
    m_content = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(m_scroll);

    // The size line, read from the file system now.
    const QString kb = QString::number(kilobytesOf(settings.files));
    const QString size =
        settings.partial
            ? kb + _t(QStringLiteral(" KB of sealed partial scan diagnostics. They may contain raw USB traffic and the camera "
                                     "serial number. Only Quorel can decrypt them."),
                      QStringLiteral(" KB 的部分扫描诊断文件已加密。其中可能包含原始 USB 数据和相机序列号。只有澜驿能解密。"))
            : kb + _t(QStringLiteral(" KB of recordings. The serial number has been removed; nothing else about ") +
                          QStringLiteral("this Mac") + QStringLiteral(" is in it."),
                      QStringLiteral(" KB 的采集记录。序列号已移除，里面没有这台电脑的其他信息。"));
    m_sizeLine = new TextLabel(size, TextRole::bodySmall, Role::muted, content);
    m_sizeLine->setObjectName(QStringLiteral("sizeLine"));
    column->addWidget(m_sizeLine);
    column->addSpacing(16);

    m_name = addField(column, _t(QStringLiteral("Name (Optional)"), QStringLiteral("姓名(可选)")), QString(), false);
    m_name->setObjectName(QStringLiteral("nameField"));
    m_name->setText(senderValue(settings.sender, QStringLiteral("name")));
    column->addSpacing(12);
    m_email = addField(column, _t(QStringLiteral("Email (Optional)"), QStringLiteral("邮箱(可选)")),
                       _t(QStringLiteral("So we can tell you when your camera works."), QStringLiteral("相机能用了我们好通知你。")),
                       false);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_email->setText(senderValue(settings.sender, QStringLiteral("email")));
    column->addSpacing(12);

    {
        auto* label = new QLabel(_t(QStringLiteral("Anything to add (Optional)"), QStringLiteral("想说的话(可选)")), content);
        label->setProperty("kind", "fieldLabel");
        column->addWidget(label);
        column->addSpacing(4);
        m_note = new QPlainTextEdit(content);
        m_note->setObjectName(QStringLiteral("noteField"));
        m_note->setTabChangesFocus(true);
        m_note->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        ringWhenFocused(m_note);
        column->addWidget(m_note);
        m_labels.insert(m_note, label->text());
        // Two to four lines high, by the lines it holds at its width. The
        // document's size changes with every key; the height only when the
        // count of lines does.
        connect(m_note->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this](const QSizeF& size) { fitNote(int(size.height())); });
        connect(m_note, &QPlainTextEdit::cursorPositionChanged, this, &SendDialog::showNoteCursor);
    }

    if (!settings.newToCatalogue && settings.catalogueName) {
        column->addSpacing(16);
        m_catalogue = new TextLabel(
            _t(QStringLiteral("This camera is already in the catalogue as ") + *settings.catalogueName +
                   QStringLiteral(" — your phone can drive it now, and there is nothing to sign in for. The recording is "
                                  "still worth having: it is what a second opinion is checked against."),
               QStringLiteral("目录里已经有这台相机了(") + *settings.catalogueName +
                   QStringLiteral(")——手机现在就能用它,不需要登录。这次采集仍然有用:它是核对已有数据的第二份依据。")),
            TextRole::bodySmall, Role::muted, content);
        m_catalogue->setObjectName(QStringLiteral("catalogueSentence"));
        column->addWidget(m_catalogue);
    }

    if (settings.newToCatalogue) {
        column->addSpacing(16);
        m_newCamera = new TextLabel(
            _t(QStringLiteral("Nobody has this camera yet. Sign in and sending will add it — then plug it into your phone "
                              "and it works, straight away. No waiting for us, and no app update."),
               QStringLiteral("目录里还没有这台相机。登录之后,发送的同时就把它加进目录——然后把相机插到手机上就能直接用了,"
                              "不用等我们,也不用更新 app。")),
            TextRole::bodySmall, Role::accent, content);
        m_newCamera->setObjectName(QStringLiteral("newCameraSentence"));
        column->addWidget(m_newCamera);
        column->addSpacing(12);
        m_account = addField(column, _t(QStringLiteral("Quorel account"), QStringLiteral("澜驿账号")), QString(), true);
        m_account->setObjectName(QStringLiteral("accountField"));
        m_account->setText(senderValue(settings.sender, QStringLiteral("email")));
        column->addSpacing(12);
        m_password = addField(column, _t(QStringLiteral("Password"), QStringLiteral("密码")),
                              _t(QStringLiteral("Used for this one sign-in and not kept."), QStringLiteral("只用于这一次登录,不会保存。")),
                              true);
        m_password->setObjectName(QStringLiteral("passwordField"));
        m_password->setEchoMode(QLineEdit::Password);
    }

    column->addSpacing(8);
    m_footer = new TextLabel(_t(QStringLiteral("Your name and address are kept on this Mac for next time. The note is not."),
                                QStringLiteral("姓名和邮箱会留在这台电脑上,下次自动填。备注不会保留。")),
                             TextRole::bodySmall, Role::muted, content);
    m_footer->setObjectName(QStringLiteral("footer"));
    column->addWidget(m_footer);

    outer->addSpacing(24);
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    actions->addStretch(1);
    m_cancel = makeButton(QStringLiteral("text"), _t(QStringLiteral("Cancel"), QStringLiteral("取消")), m_card);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    actions->addWidget(m_cancel);
    m_send = makeButton(QStringLiteral("filled"), _t(QStringLiteral("Send"), QStringLiteral("发送")), m_card);
    m_send->setObjectName(QStringLiteral("dialogSendButton"));
    setButtonGlyph(m_send, Glyph::send, 18);
    actions->addWidget(m_send);
    outer->addLayout(actions);
    connect(m_cancel, &QPushButton::clicked, this, &SendDialog::cancel);
    connect(m_send, &QPushButton::clicked, this, &SendDialog::accept);

    m_scroll->setWidget(content);
    // Enter in a one-line field sends, as the default action of a dialog does.
    for (QLineEdit* field : {m_name, m_email, m_account, m_password}) {
        if (field) connect(field, &QLineEdit::returnPressed, this, &SendDialog::accept);
    }

    for (QWidget* w : m_card->findChildren<QWidget*>()) w->installEventFilter(this);
    if (parentWidget()) parentWidget()->installEventFilter(this);
    hide();
}

QList<QWidget*> SendDialog::tour() const {
    // The dialog's controls in the order the eye reads them.
    QList<QWidget*> out;
    for (QWidget* w : std::initializer_list<QWidget*>{m_name, m_email, m_note, m_account, m_password, m_cancel, m_send}) {
        if (w && w->isEnabled()) out << w;
    }
    return out;
}

SendDialog::~SendDialog() {
    if (qApp) qApp->removeEventFilter(this);
    // Whoever waits for the dialog hears that it is gone.
    if (!m_closed) {
        m_closed = true;
        emit closed();
    }
}

QLineEdit* SendDialog::addField(QVBoxLayout* column, const QString& label, const QString& help, bool dense) {
    QWidget* parent = column->parentWidget();
    auto* l = new QLabel(label, parent);
    l->setProperty("kind", "fieldLabel");
    column->addWidget(l);
    column->addSpacing(4);
    auto* field = new QLineEdit(parent);
    field->setProperty("dense", dense);
    ringWhenFocused(field);
    column->addWidget(field);
    m_labels.insert(field, label);
    if (!help.isEmpty()) {
        column->addSpacing(4);
        auto* h = new QLabel(help, parent);
        h->setProperty("kind", "fieldHelp");
        h->setWordWrap(true);
        column->addWidget(h);
        m_help.insert(field, help);
    }
    return field;
}

QString SendDialog::helpOf(QWidget* field) const { return m_help.value(field); }
QString SendDialog::labelOf(QWidget* field) const { return m_labels.value(field); }

qreal SendDialog::noteLine() const {
    // A line as the field lays one out in the font it is drawn in, holding
    // both scripts: Chinese glyphs come from another font, whose line may be
    // the taller one.
    QTextLayout line(QStringLiteral("Ag\u4E2D"), m_note->font());
    line.beginLayout();
    QTextLine first = line.createLine();
    first.setLeadingIncluded(true);
    first.setLineWidth(1e6);
    line.endLayout();
    return std::max(first.height(), qreal(QFontMetricsF(m_note->font()).lineSpacing()));
}

void SendDialog::measureNote() {
    // The field's border and padding as the style gives them, the document's
    // margin above and below the text, and a line in the field's font; a
    // plain text field scrolls unless its lines leave one pixel to spare.
    const QMargins frame = m_note->contentsMargins();
    m_noteAround = frame.top() + frame.bottom() + 2 * m_note->document()->documentMargin() + 1;
    m_noteLine = noteLine();
    m_noteMin = noteHeight(2);
    m_noteMax = noteHeight(4);
    m_noteLines = 0;
    // The document of a plain text field counts its laid-out lines.
    fitNote(int(m_note->document()->size().height()));
}

int SendDialog::noteHeight(int lines) const { return int(std::ceil(m_noteAround + lines * m_noteLine)); }

void SendDialog::fitNote(int lines) {
    lines = std::clamp(lines, 2, 4);
    // Unmeasured, the field waits for open() to size it.
    if (m_noteLine <= 0 || lines == m_noteLines) return;
    m_noteLines = lines;
    const int fitted = noteHeight(lines);
    if (fitted == m_note->height() && m_note->minimumHeight() == m_note->maximumHeight()) return;
    m_note->setFixedHeight(fitted);
    if (!isVisible()) return;
    follow();
    showNoteCursor();
}

void SendDialog::showNoteCursor() {
    // In a window too low for the whole dialog its content scrolls: the line
    // being typed stays in view while the note grows under it.
    if (!isVisible() || !m_note->hasFocus()) return;
    m_content->layout()->activate();
    const QRect caret = m_note->cursorRect();
    const QPoint at = m_note->viewport()->mapTo(m_content, caret.center());
    m_scroll->ensureVisible(at.x(), at.y(), 0, caret.height() / 2 + m_note->contentsMargins().bottom());
}

void SendDialog::follow() {
    if (!parentWidget()) return;
    // The scrim covers the whole window, menu bar included (nothing there
    // takes input while the dialog is open); the card is centred over the
    // page that opened it, below the menu bar.
    setGeometry(parentWidget()->rect());
    const QRect area = m_host ? QRect(m_host->mapTo(parentWidget(), QPoint(0, 0)), m_host->size()) : rect();
    // The card keeps a margin from the window's edges; in a narrow window the
    // content column gives up width, in a low one it scrolls.
    const int margin = 16;
    const QMargins pad = m_card->layout()->contentsMargins();
    const int chromeWidth = pad.left() + pad.right();
    const int columnWidth = std::clamp(area.width() - 2 * margin - chromeWidth, 120, contentWidth);
    const auto heightAt = [](QLayout* layout, int w) {
        return layout->hasHeightForWidth() ? layout->heightForWidth(w) : layout->sizeHint().height();
    };
    // The card without its content: title, gaps and actions.
    m_scroll->setFixedSize(columnWidth, 0);
    const int chromeHeight = heightAt(m_card->layout(), columnWidth + chromeWidth);
    const int room = std::max(48, area.height() - 2 * margin - chromeHeight);
    const bool scrolls = heightAt(m_content->layout(), columnWidth) > room;
    const int inner = columnWidth - (scrolls ? m_scroll->verticalScrollBar()->sizeHint().width() + 4 : 0);
    m_content->setFixedSize(inner, heightAt(m_content->layout(), inner));
    m_scroll->setFixedSize(columnWidth, scrolls ? room : m_content->height());
    const QSize size(columnWidth + chromeWidth, chromeHeight + m_scroll->height());
    m_card->setGeometry(QRect(area.topLeft() + QPoint((area.width() - size.width()) / 2,
                                                     std::max(0, (area.height() - size.height()) / 2)),
                              size));
}

void SendDialog::open() {
    // The note is sized by the font and frame that the theme gives it; a
    // refit that polishing queued has nothing left to do.
    ensurePolished();
    measureNote();
    m_refitPending = false;
    follow();
    show();
    raise();
    qApp->installEventFilter(this);
    m_name->setFocus(Qt::OtherFocusReason);
    m_opened.start();
}

void SendDialog::cancel() { finish(std::nullopt); }

void SendDialog::accept() {
    Sender s;
    s.name = m_name->text().trimmed();
    s.email = m_email->text().trimmed();
    s.note = m_note->toPlainText().trimmed();
    if (m_offerSignIn) {
        s.account = m_account->text().trimmed();
        s.password = m_password->text();
    }
    finish(s);
}

void SendDialog::finish(std::optional<Sender> result) {
    if (m_closed) return;
    m_closed = true;
    m_result = std::move(result);
    qApp->removeEventFilter(this);
    // The focus leaves before the dialog hides: hiding would hand it on as a
    // Tab would, to whatever comes next in the window.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        if (QWidget* back = m_returnFocus ? m_returnFocus(m_result.has_value()) : nullptr) {
            back->setFocus(Qt::OtherFocusReason);
        } else {
            focused->clearFocus();
        }
    }
    hide();
    emit closed();
}

void SendDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), barrierColour());
}

void SendDialog::mousePressEvent(QMouseEvent* event) {
    // A press on the barrier outside the card dismisses the dialog.
    if (!m_card->geometry().contains(event->position().toPoint())) {
        cancel();
        return;
    }
    event->accept();
}

void SendDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool SendDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        follow();
        return false;
    }
    if (watched == m_note && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
        // A new theme or font: the lines and the frame change size. Once the
        // style has finished with the field.
        if (!m_refitPending) {
            m_refitPending = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!m_refitPending) return;
                    m_refitPending = false;
                    measureNote();
                },
                Qt::QueuedConnection);
        }
    }
    if (m_closed) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    const bool inside = widget && (widget == this || isAncestorOf(widget));
    if (inside && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            cancel();
            return true;
        }
        // Return on "Send to Quorel" opens the dialog with the focus in a field
        // where Return sends: a second press of that key (a double press, a
        // bounce, a key held down) would send what the user has not yet seen.
        // Such a Return does nothing; one pressed afresh sends. The note takes
        // its line breaks as ever.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && widget != m_note &&
            !m_note->isAncestorOf(widget) &&
            (key->isAutoRepeat() || m_opened.elapsed() < QGuiApplication::styleHints()->keyboardInputInterval())) {
            return true;
        }
        // Tab and Shift+Tab go round the dialog's own controls and never leave it.
        const bool back = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if ((key->key() == Qt::Key_Tab || back) && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            const QList<QWidget*> order = tour();
            const qsizetype at = order.indexOf(QApplication::focusWidget());
            const qsizetype n = order.size();
            const qsizetype next = at < 0 ? (back ? n - 1 : 0) : (at + (back ? n - 1 : 1)) % n;
            order[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
            return true;
        }
    }
    // Modal: nothing else in the host window takes input while the dialog is open.
    if (widget && !inside && isVisible() && widget->window() == window()) {
        switch (event->type()) {
        case QEvent::FocusIn:
            QMetaObject::invokeMethod(this, [this] { if (!m_closed) m_name->setFocus(); }, Qt::QueuedConnection);
            return false;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            return true;
        default: break;
        }
    }
    return false;
}

QCoro::Task<std::optional<Sender>> showSendDialog(QPointer<QWidget> host, SendDialogSettings settings,
                                                  std::function<QWidget*(bool sent)> returnFocus) {
    if (!host) co_return std::nullopt;
    DialogWaiter waiter;
    std::optional<Sender> result;
    auto* dialog = new SendDialog(settings, host);
    dialog->setReturnFocus(std::move(returnFocus));
    QObject::connect(dialog, &SendDialog::closed, &waiter, [&result, &waiter, dialog] {
        result = dialog->result();
        dialog->deleteLater();
        emit waiter.done();
    });
    dialog->open();
    co_await qCoro(&waiter, &DialogWaiter::done);
    co_return result;
}

}  // namespace zerafin::window
