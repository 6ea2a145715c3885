import { mount } from "svelte";
import IndicatorApp from "./IndicatorApp.svelte";
import "./base.css";

mount(IndicatorApp, { target: document.getElementById("indicator")! });
