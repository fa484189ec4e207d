// The built plug-in library as the host sees it: Qt plug-in metadata, the one
// instance behind qt_plugin_instance, and the interface casts.
#include "neb/nebinterface.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QObject>
#include <QPluginLoader>
#include <QPointer>
#include <QStringList>

namespace {

const QString kPluginPath = QStringLiteral(NEB_PLUGIN_PATH);

TEST(PluginLoading, MetadataHoldsOnlyTheInterfaceIdAndClassName)
{
    QPluginLoader loader(kPluginPath);
    const QJsonObject metaData = loader.metaData();
    ASSERT_FALSE(metaData.isEmpty()) << loader.errorString().toStdString();

    EXPECT_EQ(metaData.value(QStringLiteral("IID")).toString(),
              QStringLiteral("com.quendrix.NEB/1.0.7"));
    EXPECT_EQ(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("Cumulocity"));
    // No metadata object of the plug-in's own: Qt reports none, or an empty one.
    const QJsonValue own = metaData.value(QStringLiteral("MetaData"));
    EXPECT_TRUE(own.isUndefined() || (own.isObject() && own.toObject().isEmpty()))
        << "unexpected MetaData member";
}

TEST(PluginLoading, InstanceIsTheOneObjectUntilDestroyed)
{
    QPluginLoader loader(kPluginPath);
    QPointer<QObject> first = loader.instance();
    ASSERT_FALSE(first.isNull()) << loader.errorString().toStdString();
    EXPECT_STREQ(first->metaObject()->className(), "Cumulocity");
    EXPECT_EQ(loader.instance(), first.data());

    // A host that destroyed the object gets a fresh one.
    delete first.data();
    EXPECT_TRUE(first.isNull());
    QObject *second = loader.instance();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->metaObject()->className(), "Cumulocity");
    EXPECT_EQ(loader.instance(), second);
    delete second;
}

TEST(PluginLoading, InterfaceCastsReturnTheInterfacePartOfTheObject)
{
    QPluginLoader loader(kPluginPath);
    QObject *object = loader.instance();
    ASSERT_NE(object, nullptr) << loader.errorString().toStdString();

    NEBInterface *plugin = qobject_cast<NEBInterface *>(object);
    ASSERT_NE(plugin, nullptr);
    // QObject comes first, so the interface part starts after it.
    EXPECT_NE(static_cast<void *>(plugin), static_cast<void *>(object));

    EXPECT_EQ(object->qt_metacast("com.quendrix.NEB/1.0.7"), static_cast<void *>(plugin));
    EXPECT_EQ(object->qt_metacast("NEBInterface"), static_cast<void *>(plugin));
    EXPECT_EQ(object->qt_metacast("Cumulocity"), static_cast<void *>(object));
    EXPECT_EQ(object->qt_metacast("QObject"), static_cast<void *>(object));
    EXPECT_EQ(object->qt_metacast("com.quendrix.NEB/1.0.6"), nullptr);
    EXPECT_EQ(object->qt_metacast("SomethingElse"), nullptr);

    // The interface part answers the host's calls that need no host state.
    EXPECT_TRUE(plugin->getEventData(nullptr));
    EXPECT_TRUE(plugin->logCallback(nullptr));
    delete object;
}

} // namespace
