/*
 * Creates and recolours labels, cards and buttons from plain C++ strings. The make functions set
 * up a widget and leave its colours to the matching setter, which can be called again later to
 * recolour it. A setter rewrites the whole style sheet and records the colour in a dynamic
 * property. The label property here is "text_colour", whereas view_kit uses "text_color", so a
 * colour set through one kit is not reported by the other's getter.
 */
#pragma once
// Small widget helpers shared by the dashboard and the position dialog:
// labels with a size and colour, rounded cards, coloured buttons. GUI thread
// only.
#include <string>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "app/gui/shell/cell.h"
#include "app/gui/shell/constants.h"

namespace corvantis::gui {

// A label's text colour; an empty colour keeps the palette's.
inline void set_text_colour(QLabel* label, const char* colour) {
  // Null and empty both clear the sheet, and the property then holds an empty string.
  label->setStyleSheet(colour && *colour ? QStringLiteral("color: %1;").arg(QLatin1String(colour)) : QString());
  label->setProperty("text_colour", QString::fromUtf8(colour ? colour : ""));
}

// The colour a label was last given with set_text_colour.
inline QString text_colour(const QLabel* label) { return label->property("text_colour").toString(); }

// Text and colour are replaced together, so a cell without a colour also removes the one left by
// the previous cell.
inline void set_cell(QLabel* label, const Cell& cell) {
  label->setText(QString::fromStdString(cell.text));
  set_text_colour(label, cell.colour.c_str());
}

// Outside text is shown as plain text, never as markup.
inline QLabel* make_label(QWidget* parent, const std::string& text, int size, bool bold = false,
                          const char* colour = "") {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  set_text_colour(label, colour);
  return label;
}

// The selector names the frame, so widgets inside it keep their own look. The object name must
// therefore be set before this call and stay the same afterwards. A frame named "box" with radius
// 8 gets "QFrame#box { ... border-radius: 8px; }".
inline void set_card_colour(QFrame* frame, const char* colour, int radius) {
  frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                           .arg(frame->objectName(), QLatin1String(colour))
                           .arg(radius));
  frame->setProperty("card_colour", QString::fromUtf8(colour));
}

inline QFrame* make_card(QWidget* parent, const char* name, const char* colour, int radius) {
  auto* frame = new QFrame(parent);
  // Must come before set_card_colour, which builds its selector from this name.
  frame->setObjectName(QString::fromUtf8(name));
  set_card_colour(frame, colour, radius);
  return frame;
}

inline void style_button(QPushButton* button, const char* colour, const char* hover, const char* text = "white") {
  // Markers are matched by number, not position: %3, the text colour, appears before %2, the hover
  // colour. The disabled rule is last so that it beats hover.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %3; border: none; border-radius: 6px; "
                                       "padding: 0 6px; } QPushButton:hover { background: %2; } "
                                       "QPushButton:disabled { background: #374151; color: #9CA3AF; }")
                            .arg(QLatin1String(colour), QLatin1String(hover), QLatin1String(text)));
  button->setProperty("button_colour", QString::fromUtf8(colour));
}

inline QPushButton* make_button(QWidget* parent, const std::string& text, int width, int height, int size, bool bold,
                                const char* colour, const char* hover, const char* text_colour = "white") {
  auto* button = new QPushButton(QString::fromStdString(text), parent);
  // A minimum, not a fixed width, so a layout may widen the button for longer text while the
  // height stays put.
  button->setMinimumWidth(width);
  button->setFixedHeight(height);
  button->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  button->setCursor(Qt::PointingHandCursor);
  style_button(button, colour, hover, text_colour);
  return button;
}

}  // namespace corvantis::gui
