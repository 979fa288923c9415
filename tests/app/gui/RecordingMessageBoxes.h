// Message boxes for tests: every box is recorded and answered at once with the
// answer the test set, so no modal loop ever runs.
#pragma once

#include <QString>
#include <QStringList>

#include "app/gui/IMessageBoxes.h"

namespace tarnwix::gui {

class RecordingMessageBoxes final : public IMessageBoxes {
public:
    struct Box {
        Kind kind;
        QString caption;
        QString text;
        bool question = false;
        Default preselected = Default::Yes;
    };

    void Show(QWidget*, Kind kind, const QString& caption, const QString& text) override {
        boxes.push_back({kind, caption, text});
    }
    bool AskYesNo(QWidget*, const QString& caption, const QString& text, Default preselected) override {
        boxes.push_back({Kind::Warning, caption, text, true, preselected});
        return answerYes;
    }

    QStringList Texts() const {
        QStringList texts;
        for (const Box& box : boxes) texts << box.text;
        return texts;
    }

    std::vector<Box> boxes;
    bool answerYes = true;
};

}  // namespace tarnwix::gui
