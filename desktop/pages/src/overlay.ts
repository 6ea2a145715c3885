import { mount } from "svelte";
import OverlayApp from "./OverlayApp.svelte";
import "./base.css";

mount(OverlayApp, { target: document.getElementById("overlay")! });
