#pragma once

// The one door C++ leaves open to another class's private members: naming them in an explicit
// instantiation. Reach<Tag, &Class::member_> once, at namespace scope, and member(Tag{}) is the
// member pointer. Only for Asio's records that the server has been checked against; every user
// says which, and for which Boost versions. It sits in each file's own unnamed namespace, with
// that file's tags and instantiations.
namespace {
template <class Tag, typename Tag::type Member> struct Reach {
    friend typename Tag::type member(Tag) { return Member; }
};
} // namespace
